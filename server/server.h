// The ymsgd event loop: one thread, epoll, sessions in memory, the store for what must last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ymsgd {

struct ServeOptions {
	std::string listen = "127.0.0.1";
	int port = 5050;
	bool reuse_port = false; // SO_REUSEPORT: several nodes behind one port
	std::string db = "ymsgd.db"; // a file (SQLite) or a postgresql:// URL
	std::string migrate_from;    // ymsgd migrate: the SQLite file copied
	int login_timeout = 60; // seconds
	int idle_timeout = 900; // seconds
	size_t output_cap = 1 << 20;
	// Offline messages: what one recipient may have waiting, and the bytes a second one sender may store
	// (0: no limit).
	int64_t offline_max_messages = 1000;
	int64_t offline_max_bytes = 16 << 20;
	int64_t offline_rate = 256 << 10;
	bool offline_ids = false; // each offline message carries its store id, which a copy delivered again repeats
	size_t prelogin_packet = 2048;   // bytes, header included
	size_t prelogin_per_address = 32; // connections not logged in yet
	size_t conns_per_address = 512;
	int busy_login_timeout = 5; // seconds, once three quarters of the descriptors are taken
	std::string cluster; // the directory's Redis URL; empty: a node on its own
	int node_lease = 3;  // seconds without a renewal after which a node counts as dead
	bool place_by_buddies = false; // a login goes to the node of this machine with most of its buddies
};

// Parses a listen address: an IPv4 or IPv6 literal (optionally in brackets) or "localhost".
bool parse_listen_address(const std::string &text, std::string &numeric, bool &v6);

// Runs the server until SIGTERM or SIGINT; the process exit status.
int serve(const ServeOptions &options);

} // namespace ymsgd
