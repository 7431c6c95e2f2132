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
};
std::optional<LoginFailure> decode_login_failure(const Packet &p);

// The server's AUTH answer.
struct Challenge {
	std::string auth_type; // "0" when absent
	std::string challenge;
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
};
struct ListPart {
	ListText text;
	bool more; // status 5: another LIST packet continues this one
};
ListPart decode_list_part(const Packet &p);

// A complete buddy list comes as Buddies, then IgnoreList, Identities and Cookies when
// the list carried them.
struct Buddy {
	std::string group;
	std::string id;
};
struct Buddies {
	std::vector<Buddy> buddies; // in the order of the text; a buddy in two groups comes twice
};
struct IgnoreList {
	std::vector<std::string> ids;
};
struct Identities {
	std::vector<std::string> ids;
};
struct Cookies {};

// One buddy group of LOGON, LOGOFF, ISAWAY or ISBACK.
struct BuddyState {
	std::string who;
	int state;
	std::optional<std::string> text;
	int away;
	int idle;
	int mobile;
};

// One message group of MESSAGE.
struct Message {
	std::string me;
	std::string who; // the sender; for status 2 ("not sent") the recipient it missed
	std::string text;
	long time; // key 15 of an offline message (status 5), else 0
	int stat;  // the header status
	bool utf8;
};

struct Notify {
	enum Kind { typing, game, webcam_invite, webcam_invite_reply } kind;
	std::string me;
	std::string who;
	int flag; // typing or game on/off, the answer to an invitation
};

// Someone added me, or my add was rejected.
struct Contact {
	enum Kind { added, rejected } kind;
	std::string me;
	std::string who;
	std::string text;
};

// A refused ADDBUDDY or REMBUDDY; a code of 0 (done) is no event.
struct BuddyAnswer {
	bool adding;
	std::string who;
	std::string group;
	long long code;
	std::string code_text; // as sent
};

struct Mail {
	std::string from;
	std::string subject;
	int count;
};

struct SystemMessage {
	std::string text;
};

struct Ping {};

struct ConfInvite {
	std::string me, who, room, text;
	std::vector<std::string> members;
};
struct ConfJoin {
	std::string me, who, room;
};
struct ConfDecline {
	std::string me, who, room, text;
};
struct ConfLeave {
	std::string me, who, room;
};
struct ConfMessage {
	std::string me, who, room, text;
	bool utf8;
};

struct ChatMember {
	std::string id;
	int age;
	int attribs;
	std::string alias;
	std::string location;
};
// Own join: the room's topic and everyone in it.
struct ChatJoin {
	std::string me, room, topic;
	std::vector<ChatMember> members;
};
// Someone else joined; one event per member.
struct ChatUserJoin {
	std::string me, room;
	ChatMember member;
};
struct ChatLeave {
	std::string me, room, who;
};
struct ChatMessage {
	std::string me, who, room, text;
	int type;
	bool utf8;
};
struct ChatLogout {
	std::string me;
};
struct ChatError {
	std::string me;
};
struct ChatCategories {
	std::string xml;
};

struct File {
	std::string me, who, url;
	long expires;
	std::string text, name;
	unsigned long size;
};

struct WebcamImage {
	std::string who;
	std::string image; // bytes, NULs and all
	unsigned int real_size;
	unsigned int timestamp;
};
struct WebcamViewer {
	std::string who;
	int connect;
};
struct WebcamClosed {
	std::string who;
	int reason;
};
struct WebcamDataRequest {
	int send;
};

struct IconRequest {
	std::string me, who;
};
struct Icon {
	std::string me, who, url;
	int checksum;
};
struct IconChecksum {
	std::string me, who;
	int checksum;
};
struct IconUploaded {
	std::string url;
};

struct SearchResult {
	int found, start, total;
	std::vector<std::string> ids;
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
