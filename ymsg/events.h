// Pure decoders from received packets to typed events: no callbacks, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packet.h"

namespace ymsg {

// Texts are kept as the program will see them, as C strings: cut at their first NUL.
// "me" falls back to the session's own id (self) where a packet leaves it out.

// AUTHRESP with status -1: the server refused the login.
struct LoginFailure {
	int code; // -1 when the packet gives none
	std::optional<std::string> url;
	bool operator==(const LoginFailure &) const = default;
};
std::optional<LoginFailure> decode_login_failure(const Packet &p);

// The server's AUTH answer.
struct Challenge {
	std::string auth_type; // "0" when absent
	std::string challenge;
	bool operator==(const Challenge &) const = default;
};
Challenge decode_challenge(const Packet &p);

// What the LIST packets of one buddy list carry, joined across them.
struct ListText {
	std::string buddies;    // lines "Group:id,id"
	std::string ignore;     // ids, comma separated
	std::string identities; // ids, comma separated
	bool has_ignore = false;
	bool has_identities = false;
	bool has_cookies = false;
	size_t size() const { return buddies.size() + ignore.size() + identities.size(); }
	void append(const ListText &more);
	bool operator==(const ListText &) const = default;
};
struct ListPart {
	ListText text;
	bool more; // status 5: another LIST packet continues this one
	bool operator==(const ListPart &) const = default;
};
ListPart decode_list_part(const Packet &p);

// A complete buddy list comes as Buddies, then IgnoreList, Identities and Cookies when
// the list carried them.
struct Buddy {
	std::string group;
	std::string id;
	bool operator==(const Buddy &) const = default;
};
struct Buddies {
	std::vector<Buddy> buddies; // in the order of the text; a buddy in two groups comes twice
	bool operator==(const Buddies &) const = default;
};
struct IgnoreList {
	std::vector<std::string> ids;
	bool operator==(const IgnoreList &) const = default;
};
struct Identities {
	std::vector<std::string> ids;
	bool operator==(const Identities &) const = default;
};
struct Cookies {
	bool operator==(const Cookies &) const = default;
};

// One buddy group of LOGON, LOGOFF, ISAWAY or ISBACK.
struct BuddyState {
	std::string who;
	int state;
	std::optional<std::string> text;
	int away;
	int idle;
	int mobile;
	bool operator==(const BuddyState &) const = default;
};

// One message group of MESSAGE.
struct Message {
	std::string me;
	std::string who; // the sender; for status 2 ("not sent") the recipient it missed
	std::string text; // for status 2 the server's reason (key 16), empty where it gives none
	long time; // key 15 of an offline message (status 5), else 0
	int stat;  // the header status
	bool utf8;
	// An offline message's id in the server's store, where the server gives one.
	std::optional<std::string> stored_id = std::nullopt;
	// The tag of a message a server's node delivered live from another node, which the stored copy it may
	// make of it repeats (live, status 1, or offline, status 5).
	std::optional<std::string> live_id = std::nullopt;
	bool operator==(const Message &) const = default;
};

struct Notify {
	enum Kind { typing, game, webcam_invite, webcam_invite_reply } kind;
	std::string me;
	std::string who;
	int flag; // typing or game on/off, the answer to an invitation
	bool operator==(const Notify &) const = default;
};

// Someone added me, or my add was rejected.
struct Contact {
	enum Kind { added, rejected } kind;
	std::string me;
	std::string who;
	std::string text;
	bool operator==(const Contact &) const = default;
};

// A refused ADDBUDDY or REMBUDDY; a code of 0 (done) is no event.
struct BuddyAnswer {
	bool adding;
	std::string who;
	std::string group;
	long long code;
	std::string code_text; // as sent
	bool operator==(const BuddyAnswer &) const = default;
};

struct Mail {
	std::string from;
	std::string subject;
	int count;
	bool operator==(const Mail &) const = default;
};

struct SystemMessage {
	std::string text;
	bool operator==(const SystemMessage &) const = default;
};

struct Ping {
	bool operator==(const Ping &) const = default;
};

struct ConfInvite {
	std::string me, who, room, text;
	std::vector<std::string> members;
	bool operator==(const ConfInvite &) const = default;
};
struct ConfJoin {
	std::string me, who, room;
	bool operator==(const ConfJoin &) const = default;
};
struct ConfDecline {
	std::string me, who, room, text;
	bool operator==(const ConfDecline &) const = default;
};
struct ConfLeave {
	std::string me, who, room;
	bool operator==(const ConfLeave &) const = default;
};
struct ConfMessage {
	std::string me, who, room, text;
	bool utf8;
	bool operator==(const ConfMessage &) const = default;
};

struct ChatMember {
	std::string id;
	int age;
	int attribs;
	std::string alias;
	std::string location;
	bool operator==(const ChatMember &) const = default;
};
// Own join: the room's topic and everyone in it.
struct ChatJoin {
	std::string me, room, topic;
	std::vector<ChatMember> members;
	bool operator==(const ChatJoin &) const = default;
};
// Someone else joined; one event per member.
struct ChatUserJoin {
	std::string me, room;
	ChatMember member;
	bool operator==(const ChatUserJoin &) const = default;
};
struct ChatLeave {
	std::string me, room, who;
	bool operator==(const ChatLeave &) const = default;
};
struct ChatMessage {
	std::string me, who, room, text;
	int type;
	bool utf8;
	bool operator==(const ChatMessage &) const = default;
};
struct ChatLogout {
	std::string me;
	bool operator==(const ChatLogout &) const = default;
};
struct ChatError {
	std::string me;
	bool operator==(const ChatError &) const = default;
};
struct ChatCategories {
	std::string xml;
	bool operator==(const ChatCategories &) const = default;
};

struct File {
	std::string me, who, url;
	long expires;
	std::string text, name;
	unsigned long size;
	bool operator==(const File &) const = default;
};

struct WebcamImage {
	std::string who;
	std::string image; // bytes, NULs and all
	unsigned int real_size;
	unsigned int timestamp;
	bool operator==(const WebcamImage &) const = default;
};
struct WebcamViewer {
	std::string who;
	int connect;
	bool operator==(const WebcamViewer &) const = default;
};
struct WebcamClosed {
	std::string who;
	int reason;
	bool operator==(const WebcamClosed &) const = default;
};
struct WebcamDataRequest {
	int send;
	bool operator==(const WebcamDataRequest &) const = default;
};

struct IconRequest {
	std::string me, who;
	bool operator==(const IconRequest &) const = default;
};
struct Icon {
	std::string me, who, url;
	int checksum;
	bool operator==(const Icon &) const = default;
};
struct IconChecksum {
	std::string me, who;
	int checksum;
	bool operator==(const IconChecksum &) const = default;
};
struct IconUploaded {
	std::string url;
	bool operator==(const IconUploaded &) const = default;
};

struct SearchResult {
	int found, start, total;
	std::vector<std::string> ids;
	bool operator==(const SearchResult &) const = default;
};

using Event = std::variant<Buddies, IgnoreList, Identities, Cookies, BuddyState, Message, Notify, Contact, BuddyAnswer, Mail, SystemMessage, Ping, ConfInvite,
			   ConfJoin, ConfDecline, ConfLeave, ConfMessage, ChatJoin, ChatUserJoin, ChatLeave, ChatMessage,
			   ChatLogout, ChatError, ChatCategories, File, WebcamImage, WebcamViewer, WebcamClosed,
			   WebcamDataRequest, IconRequest, Icon, IconChecksum, IconUploaded, SearchResult>;

// The events of a complete buddy list, appended to out.
void decode_buddy_list(const ListText &text, std::vector<Event> &out);

// The events of a packet received once logged in, appended to out in the order they are
// reported; a packet without the keys an event needs gives none. LIST, the LOGOFF that ends
// the session and the login's own services are the session's; false for a service not read
// at all.
bool decode(const Packet &p, std::string_view self, std::vector<Event> &out);

} // namespace ymsg
