// Bench: a burst of live messages into vornik on an 80x24 pty, against cat writing the same lines there.
//
//   client_messages --vornik PATH --ymsgd PATH [--messages N] [--rounds N] [--typed TEXT]
// Starts ymsgd on a loopback port with a fresh database, vornik logged in as one account in message
// mode with a half-typed line, and a peer that sends N messages as fast as the server takes them,
// in several rounds, each followed by cat writing the same rendered lines, in vornik's colours
// (xterm's, as TERM says) and plain.
#include "auth.h"
#include "keys.h"
#include "packet.h"
#include "requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now_s()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string &why)
{
	std::fprintf(stderr, "client_messages: %s\n", why.c_str());
	std::exit(1);
}

std::string run_capture(const std::vector<std::string> &argv, const std::string &input)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		die("pipe");
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(in[1]);
		close(out[0]);
		std::vector<char *> a;
		for (const std::string &s : argv)
			a.push_back(const_cast<char *>(s.c_str()));
		a.push_back(nullptr);
		execv(a[0], a.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	if (write(in[1], input.data(), input.size()) < 0) {
	}
	close(in[1]);
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	close(out[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		die(argv[0] + " " + argv[1] + " failed: " + text);
	return text;
}

// CPU time from the scheduler's own account, in nanoseconds, finer than the clock ticks of /proc/PID/stat.
double cpu_seconds(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
	unsigned long long on_cpu_ns = 0;
	f >> on_cpu_ns;
	return static_cast<double>(on_cpu_ns) / 1e9;
}

// The pty's master side, read into one growing record of everything written to the terminal.
struct terminal {
	int master = -1;
	std::string seen;

	// Reads what is there, waiting at most timeout seconds for the first bytes.
	void pump(double timeout)
	{
		pollfd p{master, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0)
			return;
		char buf[65536];
		for (;;) {
			ssize_t n = read(master, buf, sizeof buf);
			if (n <= 0)
				return;
			seen.append(buf, static_cast<size_t>(n));
			pollfd q{master, POLLIN, 0};
			if (poll(&q, 1, 0) <= 0)
				return;
		}
	}
	bool wait_for(std::string_view what, size_t from, double timeout)
	{
		double end = now_s() + timeout;
		// Only the bytes that came since the last look are searched, so that the look costs the reader
		// no more than the bytes do.
		while (seen.find(what, from) == std::string::npos) {
			if (seen.size() >= what.size())
				from = std::max(from, seen.size() - what.size() + 1);
			if (now_s() > end)
				return false;
			pump(0.05);
		}
		return true;
	}
	// Reads until nothing has come for quiet seconds.
	void drain(double quiet)
	{
		for (size_t before = seen.size() + 1; before != seen.size();) {
			before = seen.size();
			pump(quiet);
		}
	}
	void type(std::string_view keys)
	{
		if (write(master, keys.data(), keys.size()) < 0)
			die("writing to the pty");
	}
};

// A peer logged in over the raw protocol; sends messages and discards whatever comes back.
struct peer {
	int fd = -1;
	uint32_t session = 0;
	ymsg::Decoder decoder;
	std::string id;

	ymsg::Packet next_packet()
	{
		ymsg::Packet p;
		for (;;) {
			auto r = decoder.next(p);
			if (r == ymsg::DecodeResult::ok)
				return p;
			if (r != ymsg::DecodeResult::need_more)
				die("undecodable packet from the server");
			char buf[65536];
			ssize_t n = recv(fd, buf, sizeof buf, 0);
			if (n <= 0)
				die("the server closed the peer's connection");
			decoder.feed(buf, static_cast<size_t>(n));
		}
	}
	void send(ymsg::Packet p)
	{
		p.session_id = session;
		std::string out;
		ymsg::encode(p, out);
		for (size_t at = 0; at < out.size();) {
			ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
			if (n <= 0)
				die("send to the server");
			at += static_cast<size_t>(n);
		}
	}
	void login(int port, const std::string &who, const std::string &password)
	{
		id = who;
		fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
			die("connect to ymsgd");
		send(ymsg::request::verify());
		while (next_packet().service != ymsg::SVC_VERIFY) {
		}
		send(ymsg::request::auth(id));
		ymsg::Packet p;
		while ((p = next_packet()).service != ymsg::SVC_AUTH) {
		}
		session = p.session_id;
		auto hashes = ymsg::password_hashes(password);
		auto resp = hashes ? ymsg::challenge_responses(id, *hashes, p.get(ymsg::kChallenge)) : std::nullopt;
		if (!resp)
			die("cannot answer the challenge");
		send(ymsg::request::login_answer(id, *resp, ymsg::request::kAvailable, "client_messages"));
		for (;;) {
			p = next_packet();
			if (p.service == ymsg::SVC_AUTHRESP && p.signed_status() == -1)
				die("the peer's login was refused");
			if (p.service == ymsg::SVC_LIST || p.service == ymsg::SVC_LOGON)
				break;
		}
		// Nothing more is read: the socket's buffer takes what the server still sends.
	}
	// All messages in one buffer, made before the clock starts, as cat's file is.
	std::string encode_burst(const std::string &to, const std::vector<std::string> &texts) const
	{
		std::string out;
		for (const std::string &t : texts) {
			ymsg::encode(ymsg::request::message(id, to, t, true, session), out);
		}
		return out;
	}
	// Written as fast as the socket takes it.
	void send_all(const std::string &out)
	{
		for (size_t at = 0; at < out.size();) {
			ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
			if (n <= 0)
				die("send to the server");
			at += static_cast<size_t>(n);
		}
	}
};

void figure(const char *name, double value, const char *unit, const std::string &target = {})
{
	std::printf("%-52s %12.3f %-10s %s\n", name, value, unit, target.c_str());
}

// Message text: a number written so that no character stands where the same one stood on the
// prompt's row, so that curses has to write every one of them and the count below is exact.
std::string text_of(long i)
{
	char buf[64];
	std::snprintf(buf, sizeof buf, "#%06ld# 0123456789 burst", i);
	return buf;
}

} // namespace

int main(int argc, char **argv)
{
	std::string vornik, ymsgd, typed = "half typ";
	long messages = 10000;
	int rounds = 7;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--vornik")
			vornik = argv[i + 1];
		else if (a == "--ymsgd")
			ymsgd = argv[i + 1];
		else if (a == "--messages")
			messages = std::atol(argv[i + 1]);
		else if (a == "--typed")
			typed = argv[i + 1];
		else if (a == "--rounds")
			rounds = std::atoi(argv[i + 1]);
		else
			die("unknown option " + a);
	}
	if (vornik.empty() || ymsgd.empty() || messages <= 0 || messages * rounds >= 1000000 || rounds <= 0)
		die("usage: client_messages --vornik PATH --ymsgd PATH [--messages N] [--rounds N] [--typed TEXT]");

	char tmpl[] = "/tmp/client-messages-XXXXXX";
	if (!mkdtemp(tmpl))
		die("mkdtemp");
	std::string work = tmpl, db = work + "/bench.db", password = "bench-secret";
	run_capture({ymsgd, "useradd", "alice", "bob", "--db", db}, password + "\n");
	run_capture({ymsgd, "buddy-add", "alice", "Friends", "bob", "--db", db}, "");

	std::string log = work + "/ymsgd.log";
	pid_t server = fork();
	if (server == 0) {
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 2);
		execl(ymsgd.c_str(), ymsgd.c_str(), "serve", "--listen", "127.0.0.1", "--port", "0", "--db", db.c_str(),
		      nullptr);
		_exit(127);
	}
	int port = 0;
	for (int i = 0; i < 100 && !port; ++i) {
		usleep(100000);
		std::ifstream f(log);
		std::string s((std::istreambuf_iterator<char>(f)), {});
		size_t at = s.find("listening on ");
		if (at != std::string::npos) {
			size_t colon = s.find(':', at);
			size_t sp = s.find(' ', colon);
			port = std::atoi(s.substr(colon + 1, sp - colon - 1).c_str());
		}
	}
	if (!port)
		die("ymsgd did not start");

	std::ofstream(work + "/.vornik.conf") << "YA=alice\nPW=" << password << "\nPORT=" << port
					      << "\nHOST=127.0.0.1\nHIST=20\n";
	chmod((work + "/.vornik.conf").c_str(), 0600);

	terminal term;
	int slave = -1;
	winsize ws{24, 80, 0, 0};
	if (openpty(&term.master, &slave, nullptr, nullptr, &ws) != 0)
		die("openpty");
	std::string slave_name = ttyname(slave);
	pid_t client = fork();
	if (client == 0) {
		setsid();
		ioctl(slave, TIOCSCTTY, 0);
		dup2(slave, 0);
		dup2(slave, 1);
		dup2(slave, 2);
		close(term.master);
		setenv("HOME", work.c_str(), 1);
		setenv("TERM", "xterm", 1);
		setenv("LANG", "C.UTF-8", 1);
		execl(vornik.c_str(), vornik.c_str(), nullptr);
		_exit(127);
	}
	if (!term.wait_for("Vornik $", 0, 20))
		die("vornik did not reach its prompt:\n" + term.seen);
	term.type("talk bob\n");
	if (!term.wait_for("bob << ", 0, 5))
		die("vornik did not enter message mode");
	term.type(typed);
	if (!term.wait_for(typed.substr(typed.size() - 1), term.seen.size() - 1, 5))
		die("the typed text was not echoed");
	term.drain(0.3);

	peer bob;
	bob.login(port, "bob", password);
	term.drain(0.3);

	// One round: a burst into vornik, then cat with the same rendered lines, while vornik sits idle.
	struct round_result {
		double vornik_time, cat_time, plain_cat_time, cpu, server_cpu, bytes;
		long shown;
		bool all, line_kept;
	};
	std::string file = work + "/rendered.txt";
	auto cat_seconds = [&](const std::string &rendered, const std::string &last) {
		std::ofstream(file) << rendered;
		size_t cat_before = term.seen.size();
		double cat_start = now_s();
		pid_t cat = fork();
		if (cat == 0) {
			int fd = open(slave_name.c_str(), O_WRONLY | O_NOCTTY);
			dup2(fd, 1);
			execlp("cat", "cat", file.c_str(), nullptr);
			_exit(127);
		}
		int st = 0;
		while (waitpid(cat, &st, WNOHANG) == 0)
			term.pump(0.01);
		term.wait_for(last, cat_before, 30);
		double seconds = now_s() - cat_start;
		term.drain(0.1);
		return seconds;
	};
	auto run_round = [&](long first) {
		round_result r{};
		std::vector<std::string> texts;
		std::string coloured, plain;
		for (long i = 0; i < messages; ++i) {
			texts.push_back(text_of(first + i));
			coloured += "\x1b[33mbob >> \x1b[37m" + texts.back() + "\n";
			plain += "bob >> " + texts.back() + "\n";
		}
		std::string last = texts.back();
		// A clear screen, as before the first round: curses then writes every character of what it draws.
		term.type("\x0c");
		term.drain(0.2);
		size_t before = term.seen.size();
		std::string burst = bob.encode_burst("alice", texts);
		double cpu_before = cpu_seconds(client), server_cpu_before = cpu_seconds(server);
		double start = now_s();
		bob.send_all(burst);
		r.all = term.wait_for(last, before, 120);
		r.vornik_time = now_s() - start;
		r.cpu = cpu_seconds(client) - cpu_before;
		r.server_cpu = cpu_seconds(server) - server_cpu_before;
		term.drain(0.3);
		std::string out = term.seen.substr(before);
		r.bytes = static_cast<double>(out.size());
		std::vector<bool> found(static_cast<size_t>(messages));
		for (size_t at = out.find('#'); at != std::string::npos && at + 8 <= out.size(); at = out.find('#', at + 1)) {
			if (out[at + 7] != '#')
				continue;
			long n = std::strtol(out.substr(at + 1, 6).c_str(), nullptr, 10) - first;
			if (n >= 0 && n < messages)
				found[static_cast<size_t>(n)] = true;
		}
		for (bool f : found)
			r.shown += f;
		r.line_kept = out.rfind(typed) != std::string::npos;

		r.cat_time = cat_seconds(coloured, last);
		r.plain_cat_time = cat_seconds(plain, last);
		return r;
	};
	std::vector<round_result> runs;
	for (int i = 0; i < rounds; ++i)
		runs.push_back(run_round(static_cast<long>(i) * messages));
	auto median = [&](double round_result::*field) {
		std::vector<double> v;
		for (const round_result &r : runs)
			v.push_back(r.*field);
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	};
	std::vector<double> ratios, plain_ratios;
	long shown = messages;
	bool all = true, line_kept = true;
	for (const round_result &r : runs) {
		ratios.push_back(r.cat_time > 0 ? r.vornik_time / r.cat_time : 0);
		plain_ratios.push_back(r.plain_cat_time > 0 ? r.vornik_time / r.plain_cat_time : 0);
		shown = std::min(shown, r.shown);
		all = all && r.all;
		line_kept = line_kept && r.line_kept;
	}
	std::sort(ratios.begin(), ratios.end());
	double ratio = ratios[ratios.size() / 2];
	std::sort(plain_ratios.begin(), plain_ratios.end());
	double plain_ratio = plain_ratios[plain_ratios.size() / 2];

	std::printf("== live messages from a buddy on an 80x24 pty, message mode, \"%s\" typed; medians of %d rounds\n",
		    typed.c_str(), rounds);
	figure("messages sent per round", static_cast<double>(messages), "");
	figure("messages found on the terminal, fewest of a round", static_cast<double>(shown), "",
	       all ? "(all: yes)" : "(all: NO)");
	// Curses skips cells that already hold the right character, so only a line on one row shows whole.
	if (typed.size() + 7 < 80)
		figure("half-typed line drawn again after every burst", line_kept ? 1 : 0, "yes=1");
	figure("vornik: burst shown in", median(&round_result::vornik_time), "s");
	figure("cat: the same rendered lines, coloured, in", median(&round_result::cat_time), "s");
	figure("cat: the same lines without colours, in", median(&round_result::plain_cat_time), "s");
	figure("vornik time / cat time (coloured), same round", ratio, "x",
	       ratio <= 2 ? "(target <= 2: met)" : "(target <= 2: NOT met)");
	figure("vornik time / cat time (plain), same round", plain_ratio, "x");
	std::printf("%-52s", "  each round, vornik/cat coloured/cat plain in ms");
	for (const round_result &r : runs)
		std::printf(" %.0f/%.0f/%.0f", r.vornik_time * 1e3, r.cat_time * 1e3, r.plain_cat_time * 1e3);
	std::printf("\n");
	figure("bytes to the terminal per message", median(&round_result::bytes) / messages, "B",
	       "(cat: " + std::to_string(text_of(0).size() + 19) + " B coloured, " +
		       std::to_string(text_of(0).size() + 8) + " B plain)");
	figure("vornik CPU per incoming message", median(&round_result::cpu) / messages * 1e6, "us");
	figure("ymsgd CPU per relayed message, same burst", median(&round_result::server_cpu) / messages * 1e6, "us");

	term.type("\x03"); // Ctrl-C logs out
	for (int i = 0; i < 300 && waitpid(client, nullptr, WNOHANG) == 0; ++i)
		term.pump(0.01);
	kill(client, SIGKILL);
	waitpid(client, nullptr, 0);
	kill(server, SIGTERM);
	waitpid(server, nullptr, 0);
	std::string rm = "rm -rf '" + work + "'";
	if (std::system(rm.c_str()) != 0) {
	}
	return all && shown == messages ? 0 : 1;
}
