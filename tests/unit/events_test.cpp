// The event decoders, fed packets as the server sends them: what each reports, and what it drops.
#include "events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys.h"
#include "yahoo2_types.h"

namespace {

using namespace ymsg;
using KV = std::vector<std::pair<int, std::string>>;

// The account the decoders are told they work for. Events carry this id when the packet names no
// recipient or identity of its own.
constexpr const char *kSelf = "me";

// Adds the pairs in the order given and keeps repeated keys. That order matters, because a
// repeated key such as kBuddy or kSender starts the next record.
Packet packet(uint16_t service, uint32_t status, const KV &kv)
{
	Packet p(service, status);
	for (const auto &[k, v] : kv)
		p.add(k, v);
	return p;
}

// A value with a NUL byte in it, as a hostile or broken server may send.
std::string nul(const char *before, const char *after) { return std::string(before) + '\0' + after; }

struct Case {
	const char *what;
	Packet packet;
	// Empty when the service is known but the packet has nothing to report.
	std::vector<Event> want;
};

// Demands true from decode even where no event is expected: the return value says whether the
// service is read at all, not whether something came out of it.
void expect_decoded(const Case &c)
{
	SCOPED_TRACE(c.what);
	std::vector<Event> got;
	EXPECT_TRUE(decode(c.packet, kSelf, got));
	// An assertion, because the loop below indexes both lists by the same count.
	ASSERT_EQ(got.size(), c.want.size());
	for (size_t i = 0; i < got.size(); ++i)
		EXPECT_TRUE(got[i] == c.want[i]) << "event " << i << " differs (alternative " << got[i].index() << ")";
}

// A kBuddy key opens a record, and the keys after it belong to that buddy until the next kBuddy,
// so carol's text and away flag do not spill over to dave. Without a kState, ISAWAY takes the
// header's status, 2 in the example, while ISBACK gives 0 although its header says 7. LOGOFF gives
// offline even when the packet states 0. A status text that is missing stays unset, which differs
// from an empty one.
TEST(Events, PresenceAndMessages)
{
	const int offline = YAHOO_STATUS_OFFLINE;
	// For messages the header's status chooses the reading. Status 1 is live: order is kept, and
	// kTime and kStoredId are ignored. Status 5 is a stored batch, sorted by time with ties left
	// as sent: 300, 100, 200, 200 come out as 100, both 200s, 300, and the one without a time goes
	// last although its time is reported as 0. Status 2 was not sent: the recipient takes the
	// sender's place and kError the text's, so the returned "lost" is not shown. Ids and texts end
	// at a NUL, but store ids and tags keep their bytes.
	const Case cases[] = {
		{"LOGON with three buddies, idle and mobile",
		 packet(SVC_LOGON, 0,
			{{kAccount, kSelf}, {kCount, "3"}, {kBuddy, "bob"}, {kState, "0"}, {kBuddy, "carol"}, {kState, "99"},
			 {kStatusText, "gym"}, {kAway, "1"}, {kBuddy, "dave"}, {kState, "2"}, {kIdleSeconds, "300"}, {kMobile, "1"}}),
		 {BuddyState{"bob", 0, {}, 0, 0, 0}, BuddyState{"carol", 99, "gym", 1, 0, 0}, BuddyState{"dave", 2, {}, 0, 300, 1}}},
		{"an empty status text is a text", packet(SVC_ISAWAY, 99, {{kBuddy, "bob"}, {kStatusText, ""}}),
		 {BuddyState{"bob", 99, "", 0, 0, 0}}},
		{"ISAWAY without a state takes the header's", packet(SVC_ISAWAY, 2, {{kBuddy, "bob"}}),
		 {BuddyState{"bob", 2, {}, 0, 0, 0}}},
		{"ISBACK without a state is available", packet(SVC_ISBACK, 7, {{kBuddy, "bob"}}), {BuddyState{"bob", 0, {}, 0, 0, 0}}},
		{"LOGOFF is offline whatever its state", packet(SVC_LOGOFF, 0, {{kBuddy, "bob"}, {kState, "0"}}),
		 {BuddyState{"bob", offline, {}, 0, 0, 0}}},
		{"a buddy whose id starts with NUL is dropped, the next kept",
		 packet(SVC_LOGON, 0, {{kBuddy, nul("", "bob")}, {kState, "1"}, {kBuddy, "carol"}}),
		 {BuddyState{"carol", 0, {}, 0, 0, 0}}},
		{"a buddy id is cut at its NUL", packet(SVC_ISBACK, 0, {{kBuddy, nul("bob", "by")}}),
		 {BuddyState{"bob", 0, {}, 0, 0, 0}}},
		{"presence asked again, answered by service 10 as LOGON is read",
		 packet(SVC_USERSTAT, 0,
			{{kAccount, kSelf}, {kBuddy, "bob"}, {kState, "0"}, {kBuddy, "carol"}, {kState, "99"},
			 {kStatusText, "gym"}, {kAway, "1"}, {kBuddy, "dave"}}),
		 {BuddyState{"bob", 0, {}, 0, 0, 0}, BuddyState{"carol", 99, "gym", 1, 0, 0}, BuddyState{"dave", 0, {}, 0, 0, 0}}},
		{"service 10 with no buddies", packet(SVC_USERSTAT, 0, {{kAccount, kSelf}}), {}},
		{"a new buddy's presence, as LOGON's",
		 packet(SVC_NEWCONTACT, 1, {{kId, kSelf}, {kBuddy, "erin"}, {kState, "2"}, {kAway, "1"}}),
		 {BuddyState{"erin", 2, {}, 1, 0, 0}}},
		{"NEWCONTACT 1 without a buddy group", packet(SVC_NEWCONTACT, 1, {{kWho, "bob"}, {kText, "hi"}}), {}},
		{"live message", packet(SVC_MESSAGE, 1, {{kRecipient, kSelf}, {kSender, "bob"}, {kText, "hi"}, {kUtf8, "1"}}),
		 {Message{kSelf, "bob", "hi", 0, 1, true}}},
		{"a live message ignores key 15", packet(SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, "hi"}, {kTime, "99"}}),
		 {Message{kSelf, "bob", "hi", 0, 1, false}}},
		{"offline messages, one group each",
		 packet(SVC_MESSAGE, 5,
			{{kOfflineTag, "6"}, {kSender, "bob"}, {kRecipient, "alias"}, {kText, "one"}, {kTime, "1700000000"},
			 {kOfflineTag, "6"}, {kSender, "carol"}, {kText, "two"}, {kUtf8, "1"}}),
		 {Message{"alias", "bob", "one", 1700000000, 5, false}, Message{kSelf, "carol", "two", 0, 5, true}}},
		{"an offline batch comes oldest first, equal times as sent, one without a time last",
		 packet(SVC_MESSAGE, 5,
			{{kSender, "bob"}, {kText, "untimed"}, {kSender, "bob"}, {kText, "third"}, {kTime, "300"},
			 {kSender, "carol"}, {kText, "first"}, {kTime, "100"}, {kSender, "bob"}, {kText, "second a"},
			 {kTime, "200"}, {kSender, "dave"}, {kText, "second b"}, {kTime, "200"}}),
		 {Message{kSelf, "carol", "first", 100, 5, false}, Message{kSelf, "bob", "second a", 200, 5, false},
		  Message{kSelf, "dave", "second b", 200, 5, false}, Message{kSelf, "bob", "third", 300, 5, false},
		  Message{kSelf, "bob", "untimed", 0, 5, false}}},
		{"an offline message's store id, as its bytes are, in its own group only",
		 packet(SVC_MESSAGE, 5,
			{{kOfflineTag, "6"}, {kSender, "bob"}, {kText, "one"}, {kTime, "100"}, {kStoredId, "7"},
			 {kOfflineTag, "6"}, {kSender, "bob"}, {kText, "two"}, {kTime, "200"},
			 {kOfflineTag, "6"}, {kSender, "bob"}, {kText, "three"}, {kTime, "300"}, {kStoredId, nul("8", "x")}}),
		 {Message{kSelf, "bob", "one", 100, 5, false, "7"}, Message{kSelf, "bob", "two", 200, 5, false},
		  Message{kSelf, "bob", "three", 300, 5, false, std::string("8\0x", 3)}}},
		{"a live message has no store id", packet(SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, "hi"}, {kStoredId, "7"}}),
		 {Message{kSelf, "bob", "hi", 0, 1, false}}},
		{"a message's tag, live or stored, in its own group only",
		 packet(SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, "a"}, {kLiveId, "n/1/0"}, {kSender, "bob"}, {kText, "b"}}),
		 {Message{kSelf, "bob", "a", 0, 1, false, std::nullopt, "n/1/0"}, Message{kSelf, "bob", "b", 0, 1, false}}},
		{"... in an offline batch, with or without its store id",
		 packet(SVC_MESSAGE, 5,
			{{kOfflineTag, "6"}, {kSender, "bob"}, {kText, "one"}, {kTime, "100"}, {kStoredId, "7"},
			 {kLiveId, "n/1/0"}, {kOfflineTag, "6"}, {kSender, "bob"}, {kText, "two"}, {kTime, "200"},
			 {kLiveId, nul("n", "x")}}),
		 {Message{kSelf, "bob", "one", 100, 5, false, "7", "n/1/0"},
		  Message{kSelf, "bob", "two", 200, 5, false, std::nullopt, std::string("n\0x", 3)}}},
		{"a message not sent has no tag", packet(SVC_MESSAGE, 2, {{kRecipient, "bob"}, {kLiveId, "n/1/0"}}),
		 {Message{kSelf, "bob", "", 0, 2, false}}},
		{"live messages keep their order", packet(SVC_MESSAGE, 1,
			{{kSender, "bob"}, {kText, "b"}, {kTime, "2"}, {kSender, "bob"}, {kText, "a"}, {kTime, "1"}}),
		 {Message{kSelf, "bob", "b", 0, 1, false}, Message{kSelf, "bob", "a", 0, 1, false}}},
		{"not sent: the recipient it missed, no reason", packet(SVC_MESSAGE, 2, {{kRecipient, "nobody"}, {kText, "lost"}}),
		 {Message{kSelf, "nobody", "", 0, 2, false}}},
		{"not sent: the reason in place of the text",
		 packet(SVC_MESSAGE, 2, {{kRecipient, "nobody"}, {kText, "lost"}, {kError, "No such account."}}),
		 {Message{kSelf, "nobody", "No such account.", 0, 2, false}}},
		{"not sent: a reason without a recipient", packet(SVC_MESSAGE, 2, {{kError, "Not stored."}}),
		 {Message{kSelf, "", "Not stored.", 0, 2, false}}},
		{"not sent, with neither recipient nor text", packet(SVC_MESSAGE, 2, {{kSender, "bob"}}), {}},
		{"a message without a sender", packet(SVC_MESSAGE, 1, {{kRecipient, kSelf}, {kText, "anon"}}), {}},
		{"a message from a sender that starts with NUL", packet(SVC_MESSAGE, 1, {{kSender, nul("", "x")}, {kText, "t"}}), {}},
		{"a text is cut at its NUL", packet(SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, nul("see", "hidden")}}),
		 {Message{kSelf, "bob", "see", 0, 1, false}}},
	};
	for (const Case &c : cases)
		expect_decoded(c);
}

// A notification needs a known kind, compared without case, and a sender free of NUL bytes. Here
// "bo\0b" drops the event, where a buddy id in a presence packet would be cut to its front part. A
// missing kFlag reads as 0, and a missing recipient as the own account.
TEST(Events, NotificationsContactsAndAnswers)
{
	// NEWCONTACT is split by the header's status: 3 is someone adding this account and 7 a
	// rejected request. REJECTCONTACT prefers kBuddy to kWho when both are given. For ADDBUDDY,
	// code 0 means success and is not reported, while code 2 is passed on both as a number and as
	// the text received; a removal without a code gives -1 and an empty text. Mail falls back from
	// the address to the name, and to a count of 0. The last two packets are recognised but yield
	// nothing.
	const Case cases[] = {
		{"typing", packet(SVC_NOTIFY, 0x16, {{kSender, "bob"}, {kRecipient, kSelf}, {kNotifyKind, "TYPING"}, {kFlag, "1"}}),
		 {Notify{Notify::typing, kSelf, "bob", 1}}},
		{"kinds compare without case", packet(SVC_NOTIFY, 0, {{kSender, "bob"}, {kNotifyKind, "game"}, {kFlag, "0"}}),
		 {Notify{Notify::game, kSelf, "bob", 0}}},
		{"webcam invitation", packet(SVC_NOTIFY, 0, {{kSender, "bob"}, {kNotifyKind, "WEBCAMINVITE"}}),
		 {Notify{Notify::webcam_invite, kSelf, "bob", 0}}},
		{"its answer", packet(SVC_NOTIFY, 0, {{kSender, "bob"}, {kRecipient, "alias"}, {kNotifyKind, "WEBCAMINVITEREPLY"}, {kFlag, "1"}}),
		 {Notify{Notify::webcam_invite_reply, "alias", "bob", 1}}},
		{"an unknown kind", packet(SVC_NOTIFY, 0, {{kSender, "bob"}, {kNotifyKind, "FILEXFER"}}), {}},
		{"a sender with a NUL inside", packet(SVC_NOTIFY, 0, {{kSender, nul("bo", "b")}, {kNotifyKind, "TYPING"}}), {}},
		{"someone added me", packet(SVC_NEWCONTACT, 3, {{kId, "alias"}, {kWho, "bob"}, {kText, "add me"}}),
		 {Contact{Contact::added, "alias", "bob", "add me"}}},
		{"my add was rejected", packet(SVC_NEWCONTACT, 7, {{kWho, "bob"}, {kText, "no"}}),
		 {Contact{Contact::rejected, kSelf, "bob", "no"}}},
		{"NEWCONTACT without who", packet(SVC_NEWCONTACT, 3, {{kText, "hi"}}), {}},
		{"REJECTCONTACT names the buddy", packet(SVC_REJECTCONTACT, 0, {{kBuddy, "bob"}, {kWho, "other"}, {kText, "bye"}}),
		 {Contact{Contact::rejected, kSelf, "bob", "bye"}}},
		{"or who", packet(SVC_REJECTCONTACT, 0, {{kWho, "bob"}}), {Contact{Contact::rejected, kSelf, "bob", ""}}},
		{"a buddy added", packet(SVC_ADDBUDDY, 0, {{kBuddy, "bob"}, {kGroup, "Friends"}, {kCode, "0"}}), {}},
		{"a buddy already listed", packet(SVC_ADDBUDDY, 0, {{kBuddy, "bob"}, {kGroup, "Friends"}, {kCode, "2"}}),
		 {BuddyAnswer{true, "bob", "Friends", 2, "2"}}},
		{"a removal without a code", packet(SVC_REMBUDDY, 0, {{kBuddy, "bob"}, {kGroup, "Work"}}),
		 {BuddyAnswer{false, "bob", "Work", -1, ""}}},
		{"mail", packet(SVC_NEWMAIL, 0, {{kMailCount, "3"}, {kMailFrom, "b@x"}, {kMailName, "Bob"}, {kSubject, "Hi"}}),
		 {Mail{"b@x", "Hi", 3}}},
		{"mail names its sender when the address is missing", packet(SVC_NEWMAIL, 0, {{kMailName, "Bob"}}), {Mail{"Bob", "", 0}}},
		{"system message", packet(SVC_SYSMESSAGE, 0, {{kText, "maintenance"}}), {SystemMessage{"maintenance"}}},
		{"ping", packet(SVC_PING, 0, {{kPingInterval, "60"}}), {Ping{}}},
		{"keepalive answer", packet(SVC_KEEPALIVE, 0, {{kId, kSelf}}), {}},
		{"games are announced by NOTIFY", packet(SVC_GAMEMSG, 0, {{kSender, "bob"}}), {}},
	};
	for (const Case &c : cases)
		expect_decoded(c);
}

// Conference events need a room, and an invitation also a host. Its members come from kConfInvitee
// and kConfMember together in packet order, carol before erin, without the name that holds a NUL.
TEST(Events, ConferencesAndChatRooms)
{
	// A CHATJOIN with the topic and the own id among its members becomes one ChatJoin with the
	// full list. One with neither is about others and gives a ChatUserJoin for each member. Every
	// kChatMember opens a record for the age, alias, location and attributes behind it; an empty
	// name is skipped and absent numbers are 0. Status 0xFFFFFFFF is -1 in 32 bits and turns the
	// packet into a ChatError before its missing room could matter. A room message has type 1
	// unless kChatMsgType says otherwise.
	const Case cases[] = {
		{"invitation, members with a NUL dropped",
		 packet(SVC_CONFINVITE, 0,
			{{kConfHost, "bob"}, {kConfRoom, "r1"}, {kConfText, "join"}, {kConfInvitee, "carol"},
			 {kConfMember, nul("da", "ve")}, {kConfMember, "erin"}}),
		 {ConfInvite{kSelf, "bob", "r1", "join", {"carol", "erin"}}}},
		{"invitation without a host", packet(SVC_CONFADDINVITE, 0, {{kConfRoom, "r1"}}), {}},
		{"join", packet(SVC_CONFLOGON, 0, {{kId, "alias"}, {kConfMember, "carol"}, {kConfRoom, "r1"}}),
		 {ConfJoin{"alias", "carol", "r1"}}},
		{"decline", packet(SVC_CONFDECLINE, 0, {{kConfDecliner, "dave"}, {kConfRoom, "r1"}, {kText, "busy"}}),
		 {ConfDecline{kSelf, "dave", "r1", "busy"}}},
		{"leave", packet(SVC_CONFLOGOFF, 0, {{kConfLeaver, "carol"}, {kConfRoom, "r1"}}), {ConfLeave{kSelf, "carol", "r1"}}},
		{"message", packet(SVC_CONFMSG, 0, {{kWho, "bob"}, {kConfRoom, "r1"}, {kText, "hi"}, {kUtf8, "1"}}),
		 {ConfMessage{kSelf, "bob", "r1", "hi", true}}},
		{"a conference packet without a room", packet(SVC_CONFMSG, 0, {{kWho, "bob"}, {kText, "hi"}}), {}},
		{"own chat join, with the topic and everyone",
		 packet(SVC_CHATJOIN, 0,
			{{kChatRoom, "L:1"}, {kChatTopic, "t"}, {kChatMember, "bob"}, {kChatAge, "30"}, {kChatAlias, "B"},
			 {kChatLocation, "Oslo"}, {kChatMember, ""}, {kChatMember, kSelf}, {kChatAttribs, "4"}}),
		 {ChatJoin{kSelf, "L:1", "t", {{"bob", 30, 0, "B", "Oslo"}, {kSelf, 0, 4, "", ""}}}}},
		{"others join: one event each",
		 packet(SVC_CHATJOIN, 0, {{kChatRoom, "L:1"}, {kChatMember, "carol"}, {kChatAge, "25"}, {kChatMember, "dave"}}),
		 {ChatUserJoin{kSelf, "L:1", {"carol", 25, 0, "", ""}}, ChatUserJoin{kSelf, "L:1", {"dave", 0, 0, "", ""}}}},
		{"a join without a room", packet(SVC_CHATJOIN, 0, {{kChatMember, "carol"}}), {}},
		{"leave", packet(SVC_CHATEXIT, 0, {{kChatRoom, "L:1"}, {kChatMember, "carol"}}), {ChatLeave{kSelf, "L:1", "carol"}}},
		{"room message, its type 1 unless given", packet(SVC_CHATMSG, 0, {{kChatRoom, "L:1"}, {kChatMember, "bob"}, {kChatText, "yo"}}),
		 {ChatMessage{kSelf, "bob", "L:1", "yo", 1, false}}},
		{"comment", packet(SVC_COMMENT, 0, {{kChatRoom, "L:1"}, {kChatMember, "bob"}, {kChatText, "yo"}, {kChatMsgType, "2"}}),
		 {ChatMessage{kSelf, "bob", "L:1", "yo", 2, false}}},
		{"a comment without a sender", packet(SVC_COMMENT, 0, {{kChatRoom, "L:1"}, {kChatText, "yo"}}), {}},
		{"logout", packet(SVC_CHATLOGOUT, 0, {}), {ChatLogout{kSelf}}},
		{"any chat service with status -1", packet(SVC_CHATJOIN, 0xFFFFFFFF, {{kId, "alias"}}), {ChatError{"alias"}}},
		{"room categories", packet(SVC_CHATONLINE, 0, {{kText, "<cats/>"}}), {ChatCategories{"<cats/>"}}},
		{"CHATONLINE without categories", packet(SVC_CHATONLINE, 0, {}), {}},
		{"a chat service with nothing to report", packet(SVC_CHATLOGON, 0, {{kChatRoom, "L:1"}}), {}},
	};
	for (const Case &c : cases)
		expect_decoded(c);
}

// WEBCAM is divided by the header's status: 0 an image, 1 a viewer, 2 a closed view, 3 a request
// for data. The request is valid without a sender, but a viewer without a name is dropped. PICTURE
// is divided by kFlag instead: 1 asks for the icon, 2 delivers it, and 3 is ignored.
TEST(Events, FilesWebcamIconsAndSearch)
{
	// The length is given because a plain literal would end at the NUL. The image must arrive with
	// all six bytes.
	const std::string jpeg("JPEG\0\x01", 6);
	// The size of a webcam image is the number of bytes received unless kSize is present: 6 for
	// the sample, but 9000 in the packet that has a size and no bytes. A search without counts is
	// counted from the ids that survive, so three ids with one bad give 2 found and 2 in total,
	// from start 0. Counts in the packet win, even when no ids come with them.
	const Case cases[] = {
		{"file",
		 packet(SVC_FILETRANSFER, 0,
			{{kSender, "bob"}, {kUrl, "http://x/f"}, {kFileExpires, "86400"}, {kText, "a file"}, {kFileName, "f.txt"},
			 {kSize, "1234"}}),
		 {File{kSelf, "bob", "http://x/f", 86400, "a file", "f.txt", 1234}}},
		{"a file without its address", packet(SVC_FILETRANSFER, 0, {{kSender, "bob"}}), {}},
		{"webcam image keeps its NUL bytes", packet(SVC_WEBCAM, 0, {{kSender, "bob"}, {kImage, jpeg}, {kTime, "42"}}),
		 {WebcamImage{"bob", jpeg, 6, 42}}},
		{"its real size when given", packet(SVC_WEBCAM, 0, {{kSender, "bob"}, {kSize, "9000"}}), {WebcamImage{"bob", "", 9000, 0}}},
		{"viewer", packet(SVC_WEBCAM, 1, {{kSender, "bob"}, {kFlag, "1"}}), {WebcamViewer{"bob", 1}}},
		{"closed", packet(SVC_WEBCAM, 2, {{kSender, "bob"}, {kFlag, "2"}}), {WebcamClosed{"bob", 2}}},
		{"a viewer without a name", packet(SVC_WEBCAM, 1, {{kFlag, "1"}}), {}},
		{"data request, from nobody in particular", packet(SVC_WEBCAM, 3, {{kFlag, "1"}}), {WebcamDataRequest{1}}},
		{"icon request", packet(SVC_PICTURE, 0, {{kSender, "bob"}, {kFlag, "1"}}), {IconRequest{kSelf, "bob"}}},
		{"icon", packet(SVC_PICTURE, 0, {{kRecipient, "alias"}, {kSender, "bob"}, {kFlag, "2"}, {kUrl, "u"}, {kIconChecksum, "77"}}),
		 {Icon{"alias", "bob", "u", 77}}},
		{"a picture of another kind", packet(SVC_PICTURE, 0, {{kSender, "bob"}, {kFlag, "3"}}), {}},
		{"icon checksum", packet(SVC_PICTURE_CHECKSUM, 0, {{kSender, "bob"}, {kIconChecksum, "78"}}),
		 {IconChecksum{kSelf, "bob", 78}}},
		{"own icon uploaded", packet(SVC_PICTURE_UPLOAD, 0, {{kUrl, "http://x/me"}}), {IconUploaded{"http://x/me"}}},
		{"search, ids with a NUL dropped and counted out",
		 packet(SVC_SEARCH, 0, {{kBuddy, "bob"}, {kBuddy, nul("x", "y")}, {kBuddy, "carol"}}),
		 {SearchResult{2, 0, 2, {"bob", "carol"}}}},
		{"search with its own counts", packet(SVC_SEARCH, 0, {{kCount, "10"}, {kSearchStart, "5"}, {kSearchTotal, "40"}}),
		 {SearchResult{10, 5, 40, {}}}},
	};
	for (const Case &c : cases)
		expect_decoded(c);
}

TEST(Events, ServicesNotReadAreSaidToBe)
{
	std::vector<Event> got;
	// False here is what sets an unread service apart from a known one that has no event to
	// report.
	EXPECT_FALSE(decode(packet(0x7777, 0, {{kId, kSelf}}), kSelf, got));
	EXPECT_TRUE(got.empty());
}

TEST(Events, BuddyListOverSeveralPackets)
{
	// The buddy list is one text cut at arbitrary bytes, so "ca" and "rol" have to be joined to
	// carol before lines are split. The line without a colon is ignored, and in Work the empty
	// names and the one with a NUL are dropped. The ignore lists are separate per packet: joined
	// the same way, they would give "spam1spam2" instead of two names.
	const Packet parts[] = {
		packet(SVC_LIST, 5, {{kBuddyList, "Friends:bob,ca"}, {kIgnoreList, "spam1"}}),
		packet(SVC_LIST, 5, {{kBuddyList, "rol\r\nno colon here\nWork:carol,,"}, {kIgnoreList, ""}}),
		packet(SVC_LIST, 0,
		       {{kBuddyList, nul("dave,e", "ve") + "\n(No Group):zed\n"}, {kIgnoreList, "spam2"},
			{kIdentities, "me,me_alt"}, {kCookie, "Y\tv=1"}, {kListOwner, kSelf}}),
	};
	ListText text;
	for (size_t i = 0; i < std::size(parts); ++i) {
		ListPart part = decode_list_part(parts[i]);
		// Status 5 announces another part and 0 ends the list, so only the third packet may say
		// that no more follows.
		EXPECT_EQ(part.more, i + 1 < std::size(parts)) << i;
		// Parts have to be appended in the order of arrival, and decoding waits until the last one
		// is in.
		text.append(part.text);
	}
	std::vector<Event> got;
	decode_buddy_list(text, got);
	// The events come in this order. A buddy in two groups appears once per group, as carol does,
	// in the order of the list. Cookies carries no values in the comparison; it only says that
	// some came.
	std::vector<Event> want{
		Buddies{{{"Friends", "bob"}, {"Friends", "carol"}, {"Work", "carol"}, {"Work", "dave"}, {"(No Group)", "zed"}}},
		IgnoreList{{"spam1", "spam2"}},
		Identities{{"me", "me_alt"}},
		Cookies{},
	};
	// Stops here on a different count, since the loop would otherwise read past the shorter list.
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); ++i)
		EXPECT_TRUE(got[i] == want[i]) << "event " << i;
}

TEST(Events, ListWithoutIgnoreIdentitiesOrCookies)
{
	// An empty buddy list is still an answer and gives a Buddies event without entries, whereas
	// absent ignore, identity and cookie keys give no events at all.
	ListText text = decode_list_part(packet(SVC_LIST, 0, {{kBuddyList, ""}})).text;
	std::vector<Event> got;
	decode_buddy_list(text, got);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_TRUE(got[0] == Event(Buddies{}));
}

TEST(Events, LoginAnswers)
{
	struct LoginCase {
		const char *what;
		Packet packet;
		// Empty when the packet is not a refused login.
		std::optional<LoginFailure> want;
	};
	// A refusal needs both the AUTHRESP service and status 0xFFFFFFFF; a code of 13 alone is not
	// enough, as the last two cases show. A refusal without a code reports -1, and one without a
	// page leaves the address unset instead of empty.
	const LoginCase cases[] = {
		{"wrong password, with a page", packet(SVC_AUTHRESP, 0xFFFFFFFF, {{kCode, "13"}, {kUrl, "http://help"}}),
		 LoginFailure{13, "http://help"}},
		{"locked, no page", packet(SVC_AUTHRESP, 0xFFFFFFFF, {{kCode, "14"}}), LoginFailure{14, std::nullopt}},
		{"no code", packet(SVC_AUTHRESP, 0xFFFFFFFF, {}), LoginFailure{-1, std::nullopt}},
		{"not a refusal", packet(SVC_AUTHRESP, 0, {{kCode, "13"}}), std::nullopt},
		{"another service", packet(SVC_LOGON, 0xFFFFFFFF, {{kCode, "13"}}), std::nullopt},
	};
	for (const LoginCase &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(decode_login_failure(c.packet), c.want);
	}
	// A challenge that names no type is read as type "0"; the next line shows a given type passed
	// through as text.
	EXPECT_EQ(decode_challenge(packet(SVC_AUTH, 1, {{kChallenge, "abc"}})), (Challenge{"0", "abc"}));
	EXPECT_EQ(decode_challenge(packet(SVC_AUTH, 1, {{kChallenge, "abc"}, {kAuthType, "1"}})), (Challenge{"1", "abc"}));
}

} // namespace
