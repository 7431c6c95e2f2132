// The load generator's command line: the mode, the options with their defaults, the accounts they name.
#pragma once

#include <string>
#include <vector>

namespace load {

struct Options {
	std::string mode;
	std::string host = "127.0.0.1";
	int port = 5050;
	std::vector<int> ports;      // --ports P1,P2,...: the session numbered i connects to ports[i mod n]; else --port
	std::string prefix = "u";    // logged-in accounts: prefix + 5 digits
	int first = 0;               // index of the first account used
	std::string to_prefix = "o"; // offline mode: the accounts written to
	int to_count = 100;
	int sessions = 1000; // login mode
	int pairs = 100;     // relay, latency; offline: senders
	int threads = 4;
	int window = 64;       // relay: messages in flight per pair
	double rate = 50000;   // latency: messages per second, all pairs together
	double seconds = 5;    // measured time
	double warmup = 1;     // relay, latency: time not measured; soak: time before the memory baseline
	bool warmup_given = false;
	long messages = 20000; // offline: total
	int inflight = 512;    // logins in progress at once
	double pair_gap = 0;   // paired scenarios: seconds between the pairs' first ends logging in and their second
	double timeout = 300;  // for any phase
	double hold = 0;       // login mode: seconds to stay logged in after measuring
	int server_pid = 0;
	int text_size = 40;
	std::string dump;       // latency: a file for "send time (ms from start), latency (ms)" lines
	double period = 5;      // soak: seconds between one session's messages, on average
	double hot = 0.05;      // soak: share of sessions in the busy group
	double hot_period = 1;  // soak: seconds between a busy session's messages
	double report = 30;     // soak: seconds between interval reports
	double max_growth = 10; // soak: server RSS growth after warm-up allowed, in %
	double drain = 30;      // soak: seconds to wait for messages in flight at the end
	double churn = 0;       // soak: seconds between one session's log-offs, on average; 0: never
	double away = 5;        // soak: seconds a session stays logged off, on average
	std::string db;         // backlog, slow-reader, soak: the server's database, for the offline rows left
	int drop_after = 0;     // backlog: messages after which the receiver drops its connection once; 0: never
	double pause = 3;       // slow-reader: seconds the receivers read nothing
	double reconnect = 0;   // soak: the least wait before a session the server dropped logs in again; 0: a drop fails the run
	double reconnect_max = 5; // soak: the longest wait, reached as attempts keep failing
	double kill_window = 1; // soak with --reconnect: a message missing at the end and sent this long before its
				// sender's or recipient's connection dropped was in flight at a kill
	int sources = 0;        // loopback source addresses from 127.0.0.2 up, the connections spread over them; 0: the system's choice
	int offline_ids = 0;    // soak: 1 when the servers send each stored message with its store id (ymsgd --offline-ids):
				// a receiver then drops a copy of one it was handed, as vornik does
	std::string password;
};

// Reads the command line and the password line from standard input; prints the usage and exits on an error.
Options parse(int argc, char **argv);

// The account numbered n under a prefix: the prefix and five digits.
std::string account(const std::string &prefix, int n);

} // namespace load
