// Session set-up: attributes, ids, and connections that fail at once or later.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

// A loopback port with nothing listening on it.
int closed_port()
{
	int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	// sin_port stays 0, so the kernel picks a free port and getsockname tells which. The socket
	// never listens and is closed again, so a connection to that port is refused.
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	::close(fd);
	return ntohs(a.sin_port);
}

using Connect = LibTest;

TEST_F(Connect, AttributesAndIds)
{
	state().mode = ConnectMode::refuse;
	// The attribute list is variadic, so its end needs a real pointer: a bare 0 would be passed as
	// an int.
	const char *nul = nullptr;
	int ids[] = {
		yahoo_init_with_attributes("u", "p", nul),
		yahoo_init_with_attributes("u", "p", "pager_host", "127.0.0.2", "pager_port", 6000, nul),
		// Reading stops at a name it does not know: its value's type is unknown.
		yahoo_init_with_attributes("u", "p", "pager_port", 6001, "no_such_attr", 7, "pager_port", 6002, nul),
		yahoo_init_with_attributes("u", "p", "pager_port", 6003, "pager_host", "127.0.0.3", nul),
	};
	// Attributes left out keep their defaults, localhost and 5050. In the third call 6001 is taken
	// and 6002 is not, as reading has stopped at no_such_attr.
	const char *want[] = {"localhost:5050", "127.0.0.2:6000", "localhost:6001", "127.0.0.3:6003"};
	for (size_t i = 0; i < std::size(ids); ++i) {
		SCOPED_TRACE(want[i]);
		ASSERT_GT(ids[i], 0);
		if (i > 0) {
			EXPECT_GT(ids[i], ids[i - 1]) << "ids count up";
		}
		// Each login has to add exactly one entry, so those of earlier ids go first.
		state().connects.clear();
		yahoo_login(ids[i], 0);
		ASSERT_EQ(state().connects.size(), 1u);
		EXPECT_EQ(state().connects[0], want[i]);
		yahoo_close(ids[i]);
	}
	EXPECT_EQ(yahoo_init_with_attributes(nullptr, "p", nul), 0);
	EXPECT_EQ(yahoo_init_with_attributes("u", nullptr, nul), 0);
}

TEST_F(Connect, RefusedConnectionIsAnErrorThenSock)
{
	const ConnectMode modes[] = {ConnectMode::immediate, ConnectMode::deferred};
	for (ConnectMode mode : modes) {
		SCOPED_TRACE(mode == ConnectMode::immediate ? "connect_async returns -1" : "callback with an error");
		state().mode = mode;
		int port = closed_port();
		int id = open_session("alice", "pw", port);
		yahoo_login(id, 0);
		ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 0; })) << dump(id);
		// The loop runs on so that a second error or login result would show up in the count
		// below.
		run_for(0.05);
		auto evs = events(id);
		ASSERT_EQ(evs.size(), 3u) << dump(id);
		EXPECT_EQ(evs[1].str(), "error(127.0.0.1:" + std::to_string(port) + ": " + std::strerror(ECONNREFUSED) + ", 0, 0)");
		EXPECT_EQ(evs[2].str(), "login_response(-1, NULL)");
		EXPECT_TRUE(live_handlers(id).empty());
		EXPECT_EQ(yahoo_read_ready(id, 0, nullptr), 0);
		yahoo_close(id);
	}
}

TEST_F(Connect, PendingConnectionCompletesLater)
{
	state().mode = ConnectMode::deferred;
	ScriptedServer srv;
	int id = open_session("alice", "pw", srv.port());
	yahoo_login(id, 0);
	EXPECT_TRUE(live_handlers(id).empty()) << "nothing to watch before the callback";
	ymsg::Packet p;
	ASSERT_TRUE(srv.accept_client());
	ASSERT_TRUE(srv.next(p));
	// VERIFY is the first packet the session sends once it has the connection.
	EXPECT_EQ(p.service, ymsg::SVC_VERIFY);
}

TEST_F(Connect, SessionClosedBeforeThePendingConnectionCompletes)
{
	state().mode = ConnectMode::deferred;
	ScriptedServer srv;
	int id = open_session("alice", "pw", srv.port());
	yahoo_login(id, 0);
	yahoo_close(id);
	// The harness has already connected inside yahoo_login() and holds the descriptor for the next
	// turn. Open descriptors are counted before and after that turn: the library has to close the
	// one handed to a session that is gone, so 12 open ones become 11.
	int fds_before = 0;
	for (int fd = 0; fd < 1024; ++fd)
		fds_before += fcntl(fd, F_GETFD) != -1;
	turn(1); // the callback arrives for a session that is gone
	int fds_after = 0;
	for (int fd = 0; fd < 1024; ++fd)
		fds_after += fcntl(fd, F_GETFD) != -1;
	EXPECT_EQ(fds_after, fds_before - 1) << "the late descriptor is closed";
	EXPECT_EQ(events(id).size(), 1u) << dump(id);
	EXPECT_TRUE(live_handlers(id).empty());
}

} // namespace
