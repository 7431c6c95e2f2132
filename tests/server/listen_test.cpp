// The listening socket: which listen addresses are taken, what an accepted connection is called, per-address counts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listen.h"
#include "server.h"

using namespace ymsgd;

// Exercises the listening side over real loopback sockets and the per-address limits on their own.
// An address is first parsed to its numeric form, then a Listener binds it and reports where it
// listens, and accept hands out one waiting connection at a time or says that none is left.
// AddressCounts needs no socket: it is told of admissions, logins and closings, and its answers
// depend on their order.
TEST(ListenAddress, LiteralsAndLocalhostOnly)
{
	struct Case {
		const char *text;
		bool ok;
		const char *numeric;
		bool v6;
	} cases[] = {
		{"127.0.0.1", true, "127.0.0.1", false},
		{"0.0.0.0", true, "0.0.0.0", false},
		{"localhost", true, "127.0.0.1", false},
		{"::1", true, "::1", true},
		{"[::1]", true, "::1", true},
		{"[fe80::1]", true, "fe80::1", true},
		{"[127.0.0.1]", true, "127.0.0.1", false},
		{"", false, "", false},
		{"[]", false, "", false},
		{"example.org", false, "", false},
		{"127.0.0.1:5050", false, "", false},
		{"[::1", false, "", false},
		{"256.0.0.1", false, "", false},
		{"LOCALHOST", false, "", false},
	};
	for (const Case &c : cases) {
		std::string numeric = "unchanged";
		bool v6 = false;
		ASSERT_EQ(parse_listen_address(c.text, numeric, v6), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(numeric, c.numeric) << c.text;
			EXPECT_EQ(v6, c.v6) << c.text;
		}
	}
}

// A client connected to where the listener says it listens.
static int connect_to(const std::string &where)
{
	// The port follows the last colon, and the kernel chose it, so it can only be learnt from this
	// text.
	int port = std::stoi(where.substr(where.rfind(':') + 1));
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	return fd;
}

TEST(Listener, AcceptsAndNamesThePeerThenSaysWhenNobodyWaits)
{
	Listener l;
	// Port 0 asks the kernel for a free port, so the returned text must carry the real one instead
	// of 0.
	std::optional<std::string> where = l.open("localhost", 0);
	ASSERT_TRUE(where);
	EXPECT_EQ(where->rfind("127.0.0.1:", 0), 0u) << *where;
	EXPECT_NE(*where, "127.0.0.1:0");

	Accepted none;
	EXPECT_EQ(l.accept(none), Listener::Result::done);

	int client = connect_to(*where);
	sockaddr_in mine{};
	socklen_t len = sizeof mine;
	getsockname(client, reinterpret_cast<sockaddr *>(&mine), &len);
	Accepted a;
	Listener::Result r;
	// The connection may not be ready to accept at once, so this polls for about a second at most,
	// 1000 tries 1 ms apart.
	for (int i = 0; i < 1000 && (r = l.accept(a)) != Listener::Result::accepted; ++i)
		usleep(1000);
	ASSERT_EQ(r, Listener::Result::accepted);
	// The client's own local port is the one the server sees as the peer's.
	EXPECT_EQ(a.peer, "127.0.0.1:" + std::to_string(ntohs(mine.sin_port)));
	EXPECT_EQ(a.address, "127.0.0.1");
	// Non-blocking: nothing to read yet is no wait.
	char byte;
	// The client is still open and has sent nothing, so a non-blocking read fails with EAGAIN; a
	// blocking socket would hang the test here.
	EXPECT_EQ(recv(a.fd, &byte, 1, 0), -1);
	EXPECT_EQ(errno, EAGAIN);
	::close(a.fd);
	::close(client);
}

TEST(Listener, RefusesAnAddressItCannotBind)
{
	Listener first;
	std::optional<std::string> where = first.open("127.0.0.1", 0);
	ASSERT_TRUE(where);
	int port = std::stoi(where->substr(where->rfind(':') + 1));
	// The first listener is still alive and holds the port, which makes this bind fail.
	Listener second;
	testing::internal::CaptureStderr();
	EXPECT_FALSE(second.open("127.0.0.1", port));
	EXPECT_FALSE(second.open("nowhere", 0));
	std::string said = testing::internal::GetCapturedStderr();
	EXPECT_NE(said.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << said;
	EXPECT_NE(said.find("bad listen address nowhere"), std::string::npos) << said;
}

TEST(AddressCounts, PreLoginAndTotalLimitsPerAddress)
{
	// At most 2 connections not yet logged in and 3 in all for one address.
	AddressCounts counts(2, 3);
	EXPECT_TRUE(counts.admit("10.0.0.1"));
	EXPECT_TRUE(counts.admit("10.0.0.1"));
	EXPECT_FALSE(counts.admit("10.0.0.1")); // two not logged in
	EXPECT_TRUE(counts.admit("10.0.0.2"));
	// A login frees a place among those not logged in but still counts in the total: 1 waiting, 2
	// in all.
	counts.logged_in("10.0.0.1");
	EXPECT_TRUE(counts.admit("10.0.0.1"));
	EXPECT_FALSE(counts.admit("10.0.0.1")); // three in all, though one has logged in
	// The flag tells whether the closed connection had yet to log in. With false only the total
	// falls, from 3 to 2, while 2 still wait.
	counts.closed("10.0.0.1", false);
	EXPECT_FALSE(counts.admit("10.0.0.1")); // still two not logged in
	// Now both counts fall, to 1 waiting and 1 in all, so the next admission fits.
	counts.closed("10.0.0.1", true);
	EXPECT_TRUE(counts.admit("10.0.0.1"));
	for (int i = 0; i < 2; ++i)
		counts.closed("10.0.0.1", true);
	counts.closed("10.0.0.2", true);
	EXPECT_EQ(counts.addresses(), 0u); // nothing kept for addresses gone
	AddressCounts none(0, 5);
	EXPECT_FALSE(none.admit("10.0.0.3"));
	EXPECT_EQ(none.addresses(), 0u); // nor for addresses refused
}
