// The payload's field keys by name; a key's meaning can differ by service, noted where it does.
#pragma once

namespace ymsg {

// Inline, so that tables of cases can take the names alone with "using namespace ymsg::keys".
inline namespace keys {

enum Key : int {
	kAccount = 0,	 // own id: AUTHRESP, LOGON, KEEPALIVE
	kId = 1,	 // own id; in AUTH the id logging in
	kLoginId = 2,	 // AUTHRESP: the id once more
	kWho = 3,	 // NEWCONTACT: who added or rejected; conference message: its sender
	kListOwner = 3,	 // LIST: own id
	kSender = 4,
	kRecipient = 5,
	kResponse6 = 6,	 // AUTHRESP: the answer hashed with the password's MD5
	kBuddy = 7,	 // a buddy's id; starts one buddy group in presence packets
	kCount = 8,	 // LOGON: buddies that follow; search: results found
	kMailCount = 9,
	kState = 10,
	kBuddySession = 11,
	kFlag = 13,	 // typing start/stop, pager mask, webcam flag, buddy-icon kind
	kAuthType = 13,	 // AUTH answer: the challenge scheme
	kText = 14,
	kTime = 15,
	kError = 16,	 // MESSAGE status 2: why the message was not delivered
	kInChat = 17,	 // 0 in every LOGON buddy group
	kSubject = 18,
	kStatusText = 19,
	kUrl = 20,	 // login failure page, file and buddy-icon address
	kFileName = 27,
	kSize = 28,	 // file size, webcam image size
	kImage = 29,
	kOfflineTag = 31, // 6 in each offline message group
	kOfflineTag2 = 32,
	kFileExpires = 38,
	kSearchStart = 40,
	kSearchTotal = 41,
	kMailFrom = 42,
	kMailName = 43,
	kAway = 47,
	kNotifyKind = 49, // TYPING, GAME, WEBCAMINVITE, ...
	kConfHost = 50,
	kConfInvitee = 52,
	kConfMember = 53,
	kConfDecliner = 54,
	kConfLeaver = 56,
	kConfRoom = 57,
	kConfText = 58,
	kCookie = 59,
	kMobile = 60,
	kImvironment = 63,
	kImvironmentFlag = 64,
	kGroup = 65,
	kCode = 66,	 // answer code: login failure, ADDBUDDY, REMBUDDY
	kBuddyList = 87,
	kIgnoreList = 88,
	kIdentities = 89,
	kChallenge = 94,
	kResponse96 = 96, // AUTHRESP: the answer hashed with the md5crypt string
	kUtf8 = 97,
	kChatRoom = 104,
	kChatTopic = 105,
	kChatMember = 109,
	kChatAge = 110,
	kChatAttribs = 113,
	kChatText = 117,
	kChatMsgType = 124,
	kClientVersion = 135,
	kIdleSeconds = 137,
	kChatAlias = 141,
	kChatLocation = 142,
	kPingInterval = 143,
	kPingInterval2 = 144,
	kIconChecksum = 192,
	// MESSAGE status 5: each message's id in the server's store, sent only by servers told to, so that a
	// client handed the same message again (its delete lost with the server) can tell the copy.
	kStoredId = 10031,
	// A message a server delivered live from another of its nodes, and the stored copy it may make of it when
	// that node died before saying it took it: the same tag on both, never given to another message.
	kLiveId = 10032,
};

} // namespace keys

} // namespace ymsg
