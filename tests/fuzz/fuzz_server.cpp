// libFuzzer target for ymsgd: any packets from a logged-in user, a second user watching what reaches it.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "keys.h"
#include "packet.h"
#include "requests.h"
#include "server.h"
#include "sqlite_store.h"

namespace {

int report_fd = 2; // the real stderr: libFuzzer closes fd 2 for the server's log

[[noreturn]] void die(const char *why)
{
	dprintf(report_fd, "invariant broken: %s\n", why);
	std::abort();
}

constexpr int kWaitMs = 10000; // a server that does not answer within this hangs
int port = 0;
ymsg::PasswordHashes hashes;
ymsgd::SqliteStore *store = nullptr;

struct Client {
	int fd = -1;
	ymsg::Decoder decoder;
	std::string id;

	void close()
	{
		if (fd >= 0)
			::close(fd);
		fd = -1;
		decoder = ymsg::Decoder();
	}
	void send(const ymsg::Packet &p)
	{
		std::string wire;
		if (!ymsg::encode(p, wire))
			return;
		size_t at = 0;
		while (at < wire.size() && fd >= 0) {
			ssize_t n = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
			if (n <= 0) {
				close();
				return;
			}
			at += static_cast<size_t>(n);
		}
	}
	// The next packet; false when the server closed (or broke the framing).
	bool next(ymsg::Packet &p, int wait_ms = kWaitMs)
	{
		for (;;) {
			ymsg::DecodeResult r = decoder.next(p);
			if (r == ymsg::DecodeResult::ok)
				return true;
			if (r == ymsg::DecodeResult::error)
				die("the server sent a malformed packet");
			pollfd pf{fd, POLLIN, 0};
			int k = poll(&pf, 1, wait_ms);
			if (k == 0) {
				if (wait_ms == kWaitMs)
					die("the server did not answer");
				return false;
			}
			char buf[65536];
			ssize_t n = recv(fd, buf, sizeof buf, 0);
			if (n <= 0) {
				close();
				return false;
			}
			decoder.feed(buf, static_cast<size_t>(n));
		}
	}
	bool login(const char *who)
	{
		close();
		id = who;
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			close();
			return false;
		}
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		send(ymsg::request::verify());
		send(ymsg::request::auth(who));
		ymsg::Packet p;
		while (next(p) && p.service != ymsg::SVC_AUTH) {
		}
		if (fd < 0)
			return false;
		auto resp = ymsg::challenge_responses(who, hashes, p.get(ymsg::kChallenge));
		if (!resp)
			die("a challenge that cannot be answered");
		send(ymsg::request::login_answer(who, *resp, ymsg::request::kAvailable));
		// The login's burst ends with PING.
		while (next(p)) {
			if (p.service == ymsg::SVC_AUTHRESP)
				die("a good login refused");
			if (p.service == ymsg::SVC_PING)
				return true;
		}
		return false;
	}
};

Client alice, bob;

void start_server()
{
	char dir[] = "/tmp/fuzz_server.XXXXXX";
	if (!mkdtemp(dir))
		die("mkdtemp");
	static std::string where = dir;
	std::string db = where + "/ymsgd.db";
	std::atexit([] {
		for (const char *end : {"", "-wal", "-shm", "-journal"})
			unlink((where + "/ymsgd.db" + end).c_str());
		rmdir(where.c_str());
		// The server thread runs on: end here, before the destructors of what it still uses.
		_exit(0);
	});
	hashes = *ymsg::password_hashes("secret");
	store = new ymsgd::SqliteStore;
	if (!store->open(db, 5000))
		die("cannot open the store");
	store->add_account("alice", hashes);
	store->add_account("Bob", hashes);
	store->add_account("carol", hashes);
	store->add_account("echo", hashes, true);
	store->commit();
	// A free port for the server; a short race with other programs is harmless here.
	int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		die("no free port");
	port = ntohs(a.sin_port);
	::close(s);
	std::thread([db] {
		ymsgd::ServeOptions o;
		o.port = port;
		o.db = db;
		ymsgd::serve(o);
		die("the server stopped");
	}).detach();
	for (int i = 0; i < 200 && !bob.login("bob"); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	if (bob.fd < 0)
		die("the server does not start");
}

// Both lists back as they started, so that inputs do not pile rows up in the store.
void reset_lists()
{
	for (const char *owner : {"alice", "bob"})
		for (const ymsgd::ListRow &r : store->list(owner))
			if (store->begin())
				store->remove_buddy(owner, r.group, r.buddy_lc);
	if (store->begin()) {
		store->add_buddy("alice", "Friends", "Bob");
		store->add_buddy("alice", "Friends", "echo");
		store->add_buddy("bob", "Friends", "alice");
	}
	std::vector<ymsgd::OfflineRow> kept = store->offline("carol", 0, 100000);
	if (!kept.empty() && store->begin())
		store->delete_offline("carol", kept.back().id);
	if (store->in_transaction() && !store->commit())
		die("cannot reset the store");
}

using namespace ymsg;

constexpr uint16_t kServices[] = {SVC_VERIFY,	  SVC_AUTH,	SVC_AUTHRESP,	   SVC_LIST,	  SVC_LOGON,
				  SVC_LOGOFF,	  SVC_ISAWAY,	SVC_ISBACK,	   SVC_USERSTAT,  SVC_MESSAGE,
				  SVC_NOTIFY,	  SVC_ADDBUDDY, SVC_REMBUDDY,	   SVC_REJECTCONTACT, SVC_PING,
				  SVC_KEEPALIVE, SVC_NEWCONTACT, SVC_SYSMESSAGE, 0x00,	   0x99,
				  0xFFFF};
constexpr uint32_t kStatuses[] = {0, 1, 2, 5, 12, 99, 999, 1000, 0x16, 0x5A55AA56, 0xFFFFFFFF};
constexpr int kKeys[] = {kAccount, kId,	   kLoginId,	kWho,	  kSender,	 kRecipient,	   kResponse6,
			 kBuddy,   kState,   kFlag,	kText,	  kStatusText, kAway,		   kNotifyKind,
			 kImvironment, kImvironmentFlag, kGroup, kChallenge, kResponse96, kUtf8, kClientVersion};
constexpr const char *kWords[] = {"bob",   "BOB", "alice", "carol",  "echo",         "nobody", "Friends",
				  "TYPING", "GAME", "0",     "1",      "WEBCAMINVITE", "99",     ""};

template <typename T, size_t N> T pick(FuzzedDataProvider &in, const T (&table)[N])
{
	return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// What bob may receive comes from alice under alice's name, or from the server itself.
void check_for_bob(const ymsg::Packet &p)
{
	auto from_alice = [&](int key) {
		std::string_view who = p.get(key);
		if (!who.empty() && who != "alice")
			die("bob got something under a name other than alice's");
	};
	switch (p.service) {
	case ymsg::SVC_MESSAGE:
	case ymsg::SVC_NOTIFY:
		from_alice(ymsg::kSender);
		break;
	case ymsg::SVC_LOGON:
	case ymsg::SVC_LOGOFF:
	case ymsg::SVC_ISAWAY:
	case ymsg::SVC_ISBACK:
		if (p.signed_status() != -1)
			from_alice(ymsg::kBuddy);
		break;
	case ymsg::SVC_NEWCONTACT:
		from_alice(ymsg::kWho);
		break;
	}
	if (p.service == ymsg::SVC_LOGOFF && p.signed_status() == -1)
		die("bob was logged out by alice's packets");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	// The server's event log goes nowhere; libFuzzer keeps its own output and crash reports.
	report_fd = dup(2);
	static std::vector<char *> args(*argv, *argv + *argc);
	static char quiet[] = "-close_fd_mask=2";
	args.push_back(quiet);
	args.push_back(nullptr);
	*argc = static_cast<int>(args.size() - 1);
	*argv = args.data();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int runs = [] {
		start_server();
		return 0;
	}();
	if (runs++ % 64 == 0)
		reset_lists();
	if (alice.fd < 0 && !alice.login("alice"))
		die("alice cannot log in");

	FuzzedDataProvider in(data, size);
	int pings = 0;
	while (in.remaining_bytes() > 0) {
		ymsg::Packet p;
		p.service = in.ConsumeBool() ? pick(in, kServices) : in.ConsumeIntegral<uint16_t>();
		p.status = in.ConsumeBool() ? pick(in, kStatuses) : in.ConsumeIntegral<uint32_t>();
		p.session_id = in.ConsumeIntegral<uint32_t>();
		int fields = in.ConsumeIntegralInRange(0, 12);
		for (int i = 0; i < fields; ++i) {
			int key = in.ConsumeBool() ? pick(in, kKeys) : in.ConsumeIntegralInRange(0, 300);
			if (in.ConsumeBool())
				p.add(key, pick(in, kWords));
			else
				p.add(key, in.ConsumeRandomLengthString(1024));
		}
		if (p.service == ymsg::SVC_PING)
			++pings;
		alice.send(p);
	}
	// Every PING is answered in order, so the one sent last marks the end of what alice sent.
	alice.send(ymsg::request::ping());
	ymsg::Packet p;
	for (int answers = 0; answers <= pings && alice.fd >= 0;)
		if (alice.next(p) && p.service == ymsg::SVC_PING)
			++answers;
	// Bob stays logged in whatever alice sent, and hears of it only under alice's name.
	bob.send(ymsg::request::ping());
	for (;;) {
		if (!bob.next(p))
			die("bob lost his session");
		check_for_bob(p);
		if (p.service == ymsg::SVC_PING)
			break;
	}
	return 0;
}
