// libFuzzer target for the library's packet handlers: any service, status and fields, in every login phase.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "keys.h"
#include "library_program.h"
#include "yahoo2.h"

namespace {

using namespace ymsg;

// Every service the dispatch knows, and some it does not.
constexpr uint16_t kServices[] = {
	SVC_LOGON, SVC_LOGOFF, SVC_ISAWAY, SVC_ISBACK, SVC_MESSAGE, SVC_USERSTAT, SVC_NEWMAIL, SVC_NEWCONTACT,
	SVC_PING, SVC_SYSMESSAGE, SVC_NOTIFY, SVC_VERIFY, SVC_AUTHRESP, SVC_LIST, SVC_AUTH, SVC_ADDBUDDY,
	SVC_REMBUDDY, SVC_REJECTCONTACT, SVC_KEEPALIVE, SVC_CONFINVITE, SVC_CONFLOGON, SVC_CONFDECLINE,
	SVC_CONFLOGOFF, SVC_CONFADDINVITE, SVC_CONFMSG, SVC_CHATLOGON, SVC_CHATLOGOFF, SVC_CHATMSG, SVC_GAMELOGON,
	SVC_GAMELOGOFF, SVC_GAMEMSG, SVC_FILETRANSFER, SVC_WEBCAM, SVC_CHATONLINE, 0x97, SVC_CHATJOIN,
	SVC_CHATEXIT, SVC_CHATLOGOUT, SVC_COMMENT, SVC_PICTURE_CHECKSUM, SVC_PICTURE, SVC_PICTURE_UPLOAD,
	SVC_SEARCH, 0x00, 0x05, 0x99, 0xA7, 0xA9, 0xFFFF,
};
constexpr uint32_t kStatuses[] = {0, 1, 2, 3, 5, 7, 0x16, 0xFFFFFFFF, 0x5A55AA56, 0x5A55AA55, 12, 99, 999};
// The keys the handlers read.
constexpr int kKeys[] = {
	kAccount,    kId,	     kLoginId,	     kWho,	    kSender,	  kRecipient,	 kResponse6,
	kBuddy,	     kCount,	     kMailCount,     kState,	    kBuddySession, kFlag,	 kText,
	kTime,	     kInChat,	     kSubject,	     kStatusText,   kUrl,	  kFileName,	 kSize,
	kImage,	     kOfflineTag,    kOfflineTag2,   kFileExpires,  kSearchStart, kSearchTotal,	 kMailFrom,
	kMailName,   kAway,	     kNotifyKind,    kConfHost,	    kConfInvitee, kConfMember,	 kConfDecliner,
	kConfLeaver, kConfRoom,	     kConfText,	     kCookie,	    kMobile,	  kImvironment,	 kImvironmentFlag,
	kGroup,	     kCode,	     kBuddyList,     kIgnoreList,   kIdentities,  kChallenge,	 kResponse96,
	kUtf8,	     kChatRoom,	     kChatTopic,     kChatMember,   kChatAge,	  kChatAttribs,	 kChatText,
	kChatMsgType, kIdleSeconds, kChatAlias,	     kChatLocation, kIconChecksum, -1,		 2147483647,
};
// "Friends:bob,carol\n" has the shape of a buddy list line: group, colon, ids split by commas,
// line end.
constexpr const char *kWords[] = {"TYPING", "typing", "GAME", "WEBCAMINVITE", "WEBCAMINVITEREPLY", "fuzzme",
				  "1", "0", "-1", "Friends:bob,carol\n", "bob"};

// N is deduced from the array, so a table can grow without a count to update. The range includes
// both ends, hence N - 1: a table of 11 entries draws an index from 0 to 10.
template <typename T, size_t N> T pick(FuzzedDataProvider &in, const T (&table)[N])
{
	return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// The order of the draws is the input format: moving one changes what a saved corpus input means.
ymsg::Packet packet(FuzzedDataProvider &in)
{
	ymsg::Packet p;
	p.service = in.ConsumeBool() ? pick(in, kServices) : in.ConsumeIntegral<uint16_t>();
	p.status = in.ConsumeBool() ? pick(in, kStatuses) : in.ConsumeIntegral<uint32_t>();
	p.session_id = in.ConsumeIntegral<uint32_t>();
	int fields = in.ConsumeIntegralInRange(0, 24);
	// Stops once the input is used up; otherwise the remaining turns would only add empty values
	// under key 0.
	for (int i = 0; i < fields && in.remaining_bytes() > 0; ++i) {
		int key = in.ConsumeBool() ? pick(in, kKeys) : in.ConsumeIntegral<int>();
		// Negative keys become 0, so the table's -1 arrives as key 0 while 2147483647 passes
		// unchanged.
		if (key < 0)
			key = 0;
		if (in.ConsumeBool())
			p.add(key, pick(in, kWords));
		else
			p.add(key, in.ConsumeRandomLengthString(512));
	}
	return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	auto phase = static_cast<fuzzprog::Phase>(in.ConsumeIntegralInRange(0, 2));
	auto reaction = static_cast<fuzzprog::Reaction>(in.ConsumeIntegralInRange(0, 3));
	int react_at = in.ConsumeIntegralInRange(-1, 30);
	// One value in eight selects raw bytes, which skip packet() and so need not be framed at all.
	bool raw = in.ConsumeIntegralInRange(0, 7) == 0;
	if (!fuzzprog::start(phase)) {
		fuzzprog::finish();
		return 0;
	}
	fuzzprog::Program &prog = fuzzprog::program();
	prog.reaction = reaction;
	// Counted from the callbacks that start() has already caused: with 4 so far, a drawn 2 gives
	// 6, and -1 gives 3, below the current count.
	prog.react_at = prog.callbacks + react_at;
	if (raw) {
		std::string bytes = in.ConsumeRemainingBytesAsString();
		fuzzprog::serve_bytes(bytes);
	} else {
		// Each packet() takes at least one byte while some remain, so this loop ends even if
		// serve() keeps returning true.
		while (in.remaining_bytes() > 0)
			if (!fuzzprog::serve(packet(in)))
				break;
	}
	// A session that lives on answers the program as its phase says.
	if (prog.id) {
		// Read before the calls below, since yahoo_set_away may change the status.
		enum yahoo_status st = yahoo_current_status(prog.id);
		if (!prog.logged_in && st != YAHOO_STATUS_OFFLINE)
			fuzzprog::die("a status before the login");
		// No result is checked from here on; these calls only have to survive whatever state the
		// packets left.
		yahoo_send_im(prog.id, nullptr, "bob", "hello", 1, 0);
		yahoo_set_away(prog.id, YAHOO_STATUS_CUSTOM, "out", 1);
		yahoo_write_ready(prog.id, -1, nullptr);
	}
	// Also reached when serve() ended the loop early, so every started session is finished before
	// the next input.
	fuzzprog::finish();
	return 0;
}
