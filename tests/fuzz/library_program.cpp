// The program side of the library fuzz targets: a session on a socketpair, driven to a chosen phase.
#include "library_program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "callbacks.h"
#include "keys.h"
#include "yahoo2.h"

namespace fuzzprog {

void die(const char *why)
{
	std::fprintf(stderr, "invariant broken: %s\n", why);
	std::abort();
}

Program &program()
{
	static Program p;
	return p;
}

bool serve_bytes(std::string_view bytes)
{
	Program &p = program();
	// One thread plays both ends, so sending and reading take turns: when the socket is full, send
	// gives EAGAIN, the session reads and makes room, and the rest goes in a later round. A
	// reaction in a callback can set id to 0, which ends the loop.
	while (!bytes.empty() && p.id) {
		ssize_t n = ::send(p.server_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			return false;
		if (n > 0)
			bytes.remove_prefix(static_cast<size_t>(n));
		if (yahoo_read_ready(p.id, -1, nullptr) <= 0)
			return false;
	}
	if (!p.id)
		return false;
	return yahoo_read_ready(p.id, -1, nullptr) > 0 && p.id;
}

bool serve(const ymsg::Packet &pk)
{
	std::string wire;
	// A packet that cannot be encoded is skipped, and the result only tells whether the session is
	// still open.
	if (!ymsg::encode(pk, wire))
		return program().id != 0;
	return serve_bytes(wire);
}

void finish()
{
	Program &p = program();
	if (p.id)
		yahoo_close(p.id);
	if (p.server_fd >= 0)
		::close(p.server_fd);
	// This also clears react_at, reaction and on_buddies. As start() calls finish(), values set
	// before start() do not last.
	p = Program{};
}

bool start(Phase phase)
{
	ymsg::install_callbacks(&checking_callbacks());
	finish();
	Program &p = program();
	p.id = yahoo_init_with_attributes("fuzzme", "secret", "pager_host", "fuzz.invalid", nullptr);
	if (p.id <= 0)
		die("no session");
	yahoo_login(p.id, YAHOO_STATUS_AVAILABLE);
	if (p.server_fd < 0)
		die("no connection");
	if (phase == Phase::challenge)
		return true;
	ymsg::Packet auth(ymsg::SVC_AUTH, 1, 0x1234abcd);
	auth.add(ymsg::kId, "fuzzme").add(ymsg::kChallenge, "WC1N_zGuT1qvSoVCaLLD7g--").add(ymsg::kAuthType, 0LL);
	if (!serve(auth))
		return false;
	if (phase == Phase::answered)
		return true;
	ymsg::Packet logon(ymsg::SVC_LOGON, 0, 0x1234abcd);
	logon.add(ymsg::kAccount, "fuzzme").add(ymsg::kId, "fuzzme").add(ymsg::kCount, 0LL);
	// serve() tells that the session read the bytes, logged_in that it reported the login as
	// accepted.
	return serve(logon) && p.logged_in;
}

} // namespace fuzzprog
