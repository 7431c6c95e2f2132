// The test side of the library's contract: every ext_yahoo_* callback, a poll loop, ymsgd, a scripted server.
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

struct PendingConnect {
	yahoo_connect_callback cb;
	int fd;
	int error;
	void *data;
};

std::vector<PendingConnect> &pending()
{
	static std::vector<PendingConnect> p;
	return p;
}

std::vector<int> &opened()
{
	static std::vector<int> ids;
	return ids;
}

// A text the callback contract says is never null.
std::string text(const char *s, const char *what)
{
	if (!s) {
		ADD_FAILURE() << "the library passed NULL as " << what;
		return "NULL";
	}
	return s;
}

std::string maybe(const char *s) { return s ? s : "NULL"; }

void record(int id, const char *kind, std::vector<std::string> args)
{
	State &st = state();
	st.events.push_back({id, kind, std::move(args)});
	if (st.on_event) {
		Event copy = st.events.back(); // the callback may record more events
		st.on_event(copy);
	}
}

std::string n(long long v) { return std::to_string(v); }

// "group/id" per buddy item.
std::vector<std::string> buddy_items(YList *l, bool with_group)
{
	std::vector<std::string> out;
	for (YList *it = l; it; it = it->next) {
		auto *b = static_cast<yahoo_buddy *>(it->data);
		if (!b) {
			ADD_FAILURE() << "a null buddy item";
			continue;
		}
		text(b->real_name, "real_name");
		std::string id = text(b->id, "buddy id");
		out.push_back(with_group ? text(b->group, "buddy group") + "/" + id : id);
	}
	return out;
}

std::string join(const std::vector<std::string> &v, const char *sep)
{
	std::string s;
	for (size_t i = 0; i < v.size(); ++i)
		s += (i ? sep : "") + v[i];
	return s;
}

std::vector<std::string> text_items(YList *l)
{
	std::vector<std::string> out;
	for (YList *it = l; it; it = it->next)
		out.push_back(text(static_cast<const char *>(it->data), "list item"));
	return out;
}

void check_list_links(YList *l)
{
	YList *prev = nullptr;
	for (YList *it = l; it; prev = it, it = it->next)
		if (it->prev != prev)
			ADD_FAILURE() << "a YList handed over with a broken prev link";
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

std::string Event::str() const { return kind + "(" + join(args, ", ") + ")"; }

State &state()
{
	static State s;
	return s;
}

void reset()
{
	for (int id : opened())
		yahoo_close(id);
	opened().clear();
	for (PendingConnect &p : pending())
		if (p.fd >= 0)
			::close(p.fd);
	pending().clear();
	State &st = state();
	st.on_event = nullptr;
	st.events.clear();
	st.handlers.clear();
	st.calls.clear();
	st.connects.clear();
	st.mode = ConnectMode::immediate;
}

std::vector<Event> events(int id, std::string_view kind)
{
	std::vector<Event> out;
	for (const Event &e : state().events)
		if (e.id == id && (kind.empty() || e.kind == kind))
			out.push_back(e);
	return out;
}

int count(int id, std::string_view kind) { return static_cast<int>(events(id, kind).size()); }

bool has(int id, const std::string &str)
{
	for (const Event &e : state().events)
		if (e.id == id && e.str() == str)
			return true;
	return false;
}

std::string dump(int id)
{
	std::string s = "events of session " + std::to_string(id) + ":\n";
	for (const Event &e : state().events)
		if (e.id == id) {
			std::string line = e.str();
			if (line.size() > 300)
				line = line.substr(0, 300) + "...";
			s += "  " + line + "\n";
		}
	return s;
}

std::vector<Handler> live_handlers(int id)
{
	std::vector<Handler> out;
	for (const Handler &h : state().handlers)
		if (h.id == id && !h.removed)
			out.push_back(h);
	return out;
}

void turn(int timeout_ms)
{
	State &st = state();
	std::vector<PendingConnect> now;
	now.swap(pending());
	for (PendingConnect &p : now)
		p.cb(p.fd, p.error, p.data);

	std::erase_if(st.handlers, [](const Handler &h) { return h.removed; });
	std::vector<pollfd> pfds;
	std::vector<int> tags;
	for (const Handler &h : st.handlers) {
		short ev = (h.cond & YAHOO_INPUT_READ ? POLLIN : 0) | (h.cond & YAHOO_INPUT_WRITE ? POLLOUT : 0);
		pfds.push_back({h.fd, ev, 0});
		tags.push_back(h.tag);
	}
	if (pfds.empty()) {
		sleep_ms(timeout_ms);
		return;
	}
	if (::poll(pfds.data(), pfds.size(), timeout_ms) <= 0)
		return;
	for (size_t i = 0; i < pfds.size(); ++i) {
		if (!pfds[i].revents)
			continue;
		auto it = std::find_if(st.handlers.begin(), st.handlers.end(),
				       [&](const Handler &h) { return h.tag == tags[i]; });
		if (it == st.handlers.end() || it->removed)
			continue; // withdrawn during this turn
		if (pfds[i].revents & POLLNVAL) {
			ADD_FAILURE() << "a live handler on a closed descriptor " << it->fd << " (session " << it->id << ")";
			it->removed = true;
			continue;
		}
		Handler h = *it;
		bool write = h.cond & YAHOO_INPUT_WRITE;
		errno = 0;
		int rc = write ? yahoo_write_ready(h.id, h.fd, h.data) : yahoo_read_ready(h.id, h.fd, h.data);
		st.calls.push_back({h.id, write, rc, errno});
	}
}

bool run_until(const std::function<bool()> &pred, double seconds)
{
	auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
	while (!pred()) {
		if (Clock::now() >= deadline)
			return pred();
		turn(10);
	}
	return true;
}

void run_for(double seconds)
{
	run_until([] { return false; }, seconds);
}

int open_session(const std::string &user, const std::string &password, int port, const char *host)
{
	int id = yahoo_init_with_attributes(user.c_str(), password.c_str(), "pager_host", host, "pager_port", port,
					    static_cast<char *>(nullptr));
	if (id > 0)
		opened().push_back(id);
	return id;
}

// ---- ymsgd ------------------------------------------------------------------------------

namespace {

pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
	posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
	posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
	pid_t pid = -1;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	return rc == 0 ? pid : -1;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

} // namespace

Ymsgd::Ymsgd()
{
	char tmpl[] = "/tmp/ymsg-lib-XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp failed");
	dir_ = tmpl;
	db_ = dir_ + "/ymsgd.db";
}

Ymsgd::~Ymsgd()
{
	if (running())
		stop(SIGTERM);
	if (::testing::Test::HasFailure())
		std::fprintf(stderr, "---- ymsgd log (%s)\n%s----\n", dir_.c_str(), log().c_str());
	std::error_code ec;
	std::filesystem::remove_all(dir_, ec);
}

std::string Ymsgd::log() const
{
	std::string all;
	for (int i = 0; i < starts_; ++i)
		all += read_file(dir_ + "/ymsgd-" + std::to_string(i) + ".log");
	return all;
}

void Ymsgd::start()
{
	ASSERT_FALSE(running());
	log_path_ = dir_ + "/ymsgd-" + std::to_string(starts_++) + ".log";
	int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(out, 0);
	pid_ = spawn({YMSGD_PATH, "serve", "--port", "0", "--db", db_}, in, out);
	::close(out);
	::close(in);
	ASSERT_GT(pid_, 0) << "could not start " << YMSGD_PATH;
	const std::string mark = "listening on 127.0.0.1:";
	auto deadline = Clock::now() + std::chrono::seconds(5);
	while (Clock::now() < deadline) {
		std::string text = read_file(log_path_);
		size_t at = text.find(mark);
		if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
			port_ = std::atoi(text.c_str() + at + mark.size());
			ASSERT_GT(port_, 0) << text;
			return;
		}
		int status;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			FAIL() << "ymsgd exited before listening:\n" << text;
		}
		sleep_ms(10);
	}
	FAIL() << "ymsgd did not log its port within 5 s:\n" << read_file(log_path_);
}

void Ymsgd::stop(int sig)
{
	if (!running())
		return;
	::kill(pid_, sig);
	int status = 0;
	auto deadline = Clock::now() + std::chrono::seconds(5);
	while (waitpid(pid_, &status, WNOHANG) != pid_) {
		if (Clock::now() > deadline) {
			ADD_FAILURE() << "ymsgd did not end within 5 s of signal " << sig;
			::kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
			break;
		}
		sleep_ms(5);
	}
	if (sig == SIGTERM) {
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			<< "ymsgd did not end cleanly on SIGTERM (status " << status << ")";
	}
	pid_ = -1;
}

int Ymsgd::run_admin(const std::vector<std::string> &args, const std::string &input, std::string &output)
{
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return -1;
	std::vector<std::string> argv{YMSGD_PATH};
	argv.insert(argv.end(), args.begin(), args.end());
	argv.push_back("--db");
	argv.push_back(db_);
	pid_t pid = spawn(argv, in[0], out[1]);
	::close(in[0]);
	::close(out[1]);
	if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
		output += "(short write to stdin)\n";
	::close(in[1]);
	char buf[4096];
	ssize_t r;
	while ((r = ::read(out[0], buf, sizeof buf)) > 0)
		output.append(buf, static_cast<size_t>(r));
	::close(out[0]);
	int status = -1;
	if (pid > 0)
		waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Ymsgd::useradd(const std::string &id, const std::string &password)
{
	std::string out;
	ASSERT_EQ(run_admin({"useradd", id}, password + "\n", out), 0) << out;
}

void Ymsgd::lock(const std::string &id)
{
	std::string out;
	ASSERT_EQ(run_admin({"lock", id}, "", out), 0) << out;
}

void Ymsgd::buddy_add(const std::string &owner, const std::string &group, const std::vector<std::string> &buddies)
{
	std::vector<std::string> args{"buddy-add", owner, group};
	args.insert(args.end(), buddies.begin(), buddies.end());
	std::string out;
	ASSERT_EQ(run_admin(args, "", out), 0) << out;
}

// ---- the scripted server ---------------------------------------------------------------

ScriptedServer::ScriptedServer()
{
	listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0 ||
	    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		ADD_FAILURE() << "scripted server: " << std::strerror(errno);
	port_ = ntohs(a.sin_port);
}

ScriptedServer::~ScriptedServer()
{
	close_client();
	if (listen_fd_ >= 0)
		::close(listen_fd_);
}

bool ScriptedServer::accept_client()
{
	return run_until([&] {
		if (client_ < 0)
			client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		return client_ >= 0;
	});
}

bool ScriptedServer::next(ymsg::Packet &p, double seconds)
{
	bool closed = false;
	auto got = [&] {
		for (;;) {
			ymsg::DecodeResult r = decoder_.next(p);
			if (r == ymsg::DecodeResult::ok)
				return true;
			if (r == ymsg::DecodeResult::error) {
				ADD_FAILURE() << "the library sent a malformed packet: " << decoder_.error();
				return true;
			}
			if (closed || client_ < 0)
				return false;
			char buf[65536];
			ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
			if (n <= 0) {
				closed = n == 0;
				return false;
			}
			decoder_.feed(buf, static_cast<size_t>(n));
		}
	};
	return run_until(got, seconds) && p.service != 0;
}

std::vector<ymsg::Packet> ScriptedServer::drain(double seconds)
{
	std::vector<ymsg::Packet> out;
	auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
	ymsg::Packet p;
	while (Clock::now() < deadline) {
		double left = std::chrono::duration<double>(deadline - Clock::now()).count();
		if (left > 0 && next(p, left))
			out.push_back(p);
	}
	return out;
}

void ScriptedServer::send(const ymsg::Packet &p)
{
	std::string bytes;
	ASSERT_TRUE(ymsg::encode(p, bytes));
	send_raw(bytes);
}

void ScriptedServer::send_raw(std::string_view bytes)
{
	size_t off = 0;
	while (off < bytes.size()) {
		ssize_t n = ::send(client_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
		if (n <= 0) {
			ADD_FAILURE() << "scripted server send: " << std::strerror(errno);
			return;
		}
		off += static_cast<size_t>(n);
	}
}

void ScriptedServer::close_client()
{
	if (client_ >= 0)
		::close(client_);
	client_ = -1;
}

bool ScriptedServer::serve_login(ymsg::Packet &authresp, const std::string &user, const std::string &challenge,
				 uint32_t session_id, const std::vector<std::pair<int, std::string>> &extra)
{
	ymsg::Packet p;
	if (!accept_client() || !next(p) || p.service != ymsg::SVC_VERIFY) {
		ADD_FAILURE() << "no VERIFY first (service " << p.service << ")";
		return false;
	}
	send(ymsg::Packet(ymsg::SVC_VERIFY, 1));
	if (!next(p) || p.service != ymsg::SVC_AUTH) {
		ADD_FAILURE() << "no AUTH after VERIFY (service " << p.service << ")";
		return false;
	}
	ymsg::Packet a(ymsg::SVC_AUTH, 1, session_id);
	a.add(1, user).add(94, challenge);
	for (auto &[k, v] : extra)
		a.add(k, v);
	send(a);
	if (!next(authresp))
		return false;
	return authresp.service == ymsg::SVC_AUTHRESP;
}

void ServerTest::SetUp()
{
	LibTest::SetUp();
	if (!*YMSGD_PATH)
		GTEST_SKIP() << "ymsgd was not built";
	server.start();
}

void ServerTest::TearDown()
{
	LibTest::TearDown();
	server.stop();
}

void ServerTest::accounts(std::initializer_list<const char *> ids)
{
	for (const char *id : ids)
		server.useradd(id, kPassword);
}

int ServerTest::login(const std::string &user, const std::string &password, int initial)
{
	int id = open_session(user, password, server.port());
	EXPECT_GT(id, 0);
	yahoo_login(id, initial);
	EXPECT_TRUE(run_until([&] { return count(id, "login_response") > 0; })) << "no login result\n" << dump(id);
	return id;
}

int ServerTest::login_ok(const std::string &user, int initial)
{
	int id = login(user, kPassword, initial);
	EXPECT_TRUE(has(id, "login_response(0, NULL)")) << dump(id);
	EXPECT_TRUE(run_until([&] { return count(id, "got_buddies") > 0; })) << "no buddy list\n" << dump(id);
	return id;
}

std::vector<std::pair<int, std::string>> fields(const ymsg::Packet &p)
{
	std::vector<std::pair<int, std::string>> out;
	for (size_t i = 0; i < p.size(); ++i)
		out.emplace_back(p.key(i), std::string(p.value(i)));
	return out;
}

ymsg::Packet make_packet(uint16_t service, uint32_t status, const std::vector<std::pair<int, std::string>> &kv,
			 uint32_t session_id)
{
	ymsg::Packet p(service, status, session_id);
	for (auto &[k, v] : kv)
		p.add(k, v);
	return p;
}

} // namespace harness

// ---- the callbacks, as a program defines them -------------------------------------------

using harness::maybe;
using harness::n;
using harness::record;
using harness::state;
using harness::text;

extern "C" {

int ext_yahoo_connect(const char *, int)
{
	ADD_FAILURE() << "the library used the synchronous ext_yahoo_connect";
	return -1;
}

int ext_yahoo_connect_async(int id, const char *host, int port, yahoo_connect_callback callback, void *data)
{
	harness::State &st = state();
	st.connects.push_back(text(host, "connect host") + ":" + std::to_string(port));
	record(id, "connect_async", {maybe(host), n(port)});
	addrinfo hints{}, *res = nullptr;
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	int err = 0, fd = -1;
	if (st.mode == harness::ConnectMode::refuse) {
		errno = ECONNREFUSED;
		return -1;
	}
	if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
		err = EHOSTUNREACH;
	} else {
		fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
			err = errno;
			if (fd >= 0)
				::close(fd);
			fd = -1;
		}
	}
	if (res)
		freeaddrinfo(res);
	if (st.mode == harness::ConnectMode::deferred) {
		harness::pending().push_back({callback, fd, err, data});
		return ++st.next_tag;
	}
	if (fd < 0) {
		errno = err; // the callback never runs
		return -1;
	}
	callback(fd, 0, data);
	return 0;
}

int ext_yahoo_add_handler(int id, int fd, yahoo_input_condition cond, void *data)
{
	harness::State &st = state();
	if (cond != YAHOO_INPUT_READ && cond != YAHOO_INPUT_WRITE)
		ADD_FAILURE() << "a handler for condition " << cond << " (expected READ or WRITE alone)";
	for (const harness::Handler &h : harness::live_handlers(id)) {
		if (h.fd != fd)
			ADD_FAILURE() << "session " << id << " watches descriptors " << h.fd << " and " << fd;
		if (h.cond == cond)
			ADD_FAILURE() << "session " << id << " registered a second live handler for condition " << cond;
	}
	int tag = ++st.next_tag;
	st.handlers.push_back({tag, id, fd, cond, data, false});
	return tag;
}

void ext_yahoo_remove_handler(int id, int tag)
{
	for (harness::Handler &h : state().handlers)
		if (h.tag == tag && !h.removed) {
			if (h.id != id)
				ADD_FAILURE() << "handler " << tag << " of session " << h.id << " withdrawn as session " << id;
			h.removed = true;
			return;
		}
	ADD_FAILURE() << "withdrawing handler " << tag << ", which is not live";
}

void ext_yahoo_login_response(int id, int succ, const char *url) { record(id, "login_response", {n(succ), maybe(url)}); }

void ext_yahoo_error(int id, const char *err, int fatal, int num)
{
	record(id, "error", {text(err, "error text"), n(fatal), n(num)});
}

void ext_yahoo_got_buddies(int id, YList *buds)
{
	harness::check_list_links(buds);
	record(id, "got_buddies", harness::buddy_items(buds, true));
}

void ext_yahoo_got_ignore(int id, YList *igns)
{
	harness::check_list_links(igns);
	record(id, "got_ignore", harness::buddy_items(igns, false));
}

void ext_yahoo_got_identities(int id, YList *ids)
{
	harness::check_list_links(ids);
	record(id, "got_identities", harness::text_items(ids));
}

void ext_yahoo_got_cookies(int id) { record(id, "got_cookies", {}); }

void ext_yahoo_status_changed(int id, const char *who, int stat, const char *msg, int away, int idle, int mobile)
{
	record(id, "status_changed", {text(who, "who"), n(stat), maybe(msg), n(away), n(idle), n(mobile)});
}

void ext_yahoo_contact_added(int id, const char *myid, const char *who, const char *msg)
{
	record(id, "contact_added", {text(myid, "myid"), text(who, "who"), text(msg, "msg")});
}

void ext_yahoo_rejected(int id, const char *who, const char *msg)
{
	record(id, "rejected", {text(who, "who"), text(msg, "msg")});
}

void ext_yahoo_got_search_result(int id, int found, int start, int total, YList *contacts)
{
	std::vector<std::string> args{n(found), n(start), n(total)};
	for (const std::string &s : harness::buddy_items(contacts, false))
		args.push_back(s);
	record(id, "got_search_result", args);
}

void ext_yahoo_got_im(int id, const char *me, const char *who, const char *msg, long tm, int stat, int utf8)
{
	record(id, "got_im", {text(me, "me"), text(who, "who"), text(msg, "msg"), n(tm), n(stat), n(utf8)});
}

void ext_yahoo_typing_notify(int id, const char *me, const char *who, int stat)
{
	record(id, "typing_notify", {text(me, "me"), text(who, "who"), n(stat)});
}

void ext_yahoo_game_notify(int id, const char *me, const char *who, int stat)
{
	record(id, "game_notify", {text(me, "me"), text(who, "who"), n(stat)});
}

void ext_yahoo_mail_notify(int id, const char *from, const char *subj, int cnt)
{
	record(id, "mail_notify", {text(from, "from"), text(subj, "subj"), n(cnt)});
}

void ext_yahoo_system_message(int id, const char *msg) { record(id, "system_message", {text(msg, "msg")}); }

void ext_yahoo_got_ping(int id, const char *errormsg) { record(id, "got_ping", {maybe(errormsg)}); }

void ext_yahoo_got_file(int id, const char *me, const char *who, const char *url, long expires, const char *msg,
			const char *fname, unsigned long fesize)
{
	record(id, "got_file", {text(me, "me"), text(who, "who"), text(url, "url"), n(expires), text(msg, "msg"),
				text(fname, "fname"), n(static_cast<long long>(fesize))});
}

void ext_yahoo_got_buddyicon(int id, const char *me, const char *who, const char *url, int checksum)
{
	record(id, "got_buddyicon", {text(me, "me"), text(who, "who"), text(url, "url"), n(checksum)});
}

void ext_yahoo_got_buddyicon_checksum(int id, const char *me, const char *who, int checksum)
{
	record(id, "got_buddyicon_checksum", {text(me, "me"), text(who, "who"), n(checksum)});
}

void ext_yahoo_got_buddyicon_request(int id, const char *me, const char *who)
{
	record(id, "got_buddyicon_request", {text(me, "me"), text(who, "who")});
}

void ext_yahoo_buddyicon_uploaded(int id, const char *url) { record(id, "buddyicon_uploaded", {text(url, "url")}); }

void ext_yahoo_got_conf_invite(int id, const char *me, const char *who, const char *room, const char *msg,
			       YList *members)
{
	harness::check_list_links(members);
	record(id, "got_conf_invite", {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg"),
				       harness::join(harness::text_items(members), "+")});
}

void ext_yahoo_conf_userdecline(int id, const char *me, const char *who, const char *room, const char *msg)
{
	record(id, "conf_userdecline", {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg")});
}

void ext_yahoo_conf_userjoin(int id, const char *me, const char *who, const char *room)
{
	record(id, "conf_userjoin", {text(me, "me"), text(who, "who"), text(room, "room")});
}

void ext_yahoo_conf_userleave(int id, const char *me, const char *who, const char *room)
{
	record(id, "conf_userleave", {text(me, "me"), text(who, "who"), text(room, "room")});
}

void ext_yahoo_conf_message(int id, const char *me, const char *who, const char *room, const char *msg, int utf8)
{
	record(id, "conf_message", {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg"), n(utf8)});
}

void ext_yahoo_chat_cat_xml(int id, const char *xml) { record(id, "chat_cat_xml", {text(xml, "xml")}); }

static std::string member(const yahoo_chat_member *m)
{
	if (!m) {
		ADD_FAILURE() << "a null chat member";
		return "NULL";
	}
	return text(m->id, "member id") + "/" + n(m->age) + "/" + n(m->attribs) + "/" + text(m->alias, "alias") + "/" +
	       text(m->location, "location");
}

void ext_yahoo_chat_join(int id, const char *me, const char *room, const char *topic, YList *members, int fd)
{
	harness::check_list_links(members);
	std::vector<std::string> ms;
	for (YList *it = members; it; it = it->next)
		ms.push_back(member(static_cast<yahoo_chat_member *>(it->data)));
	record(id, "chat_join", {text(me, "me"), text(room, "room"), text(topic, "topic"), harness::join(ms, "+"),
				 fd >= 0 ? "fd" : "no fd"});
}

void ext_yahoo_chat_userjoin(int id, const char *me, const char *room, struct yahoo_chat_member *who)
{
	record(id, "chat_userjoin", {text(me, "me"), text(room, "room"), member(who)});
}

void ext_yahoo_chat_userleave(int id, const char *me, const char *room, const char *who)
{
	record(id, "chat_userleave", {text(me, "me"), text(room, "room"), text(who, "who")});
}

void ext_yahoo_chat_message(int id, const char *me, const char *who, const char *room, const char *msg, int msgtype,
			    int utf8)
{
	record(id, "chat_message",
	       {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg"), n(msgtype), n(utf8)});
}

void ext_yahoo_chat_yahoologout(int id, const char *me) { record(id, "chat_yahoologout", {text(me, "me")}); }

void ext_yahoo_chat_yahooerror(int id, const char *me) { record(id, "chat_yahooerror", {text(me, "me")}); }

void ext_yahoo_got_webcam_image(int id, const char *who, const unsigned char *image, unsigned int image_size,
				unsigned int real_size, unsigned int timestamp)
{
	std::string bytes = image ? std::string(reinterpret_cast<const char *>(image), image_size) : "NULL";
	record(id, "got_webcam_image", {text(who, "who"), bytes, n(image_size), n(real_size), n(timestamp)});
}

void ext_yahoo_webcam_invite(int id, const char *me, const char *from)
{
	record(id, "webcam_invite", {text(me, "me"), text(from, "from")});
}

void ext_yahoo_webcam_invite_reply(int id, const char *me, const char *from, int accept)
{
	record(id, "webcam_invite_reply", {text(me, "me"), text(from, "from"), n(accept)});
}

void ext_yahoo_webcam_closed(int id, const char *who, int reason)
{
	record(id, "webcam_closed", {text(who, "who"), n(reason)});
}

void ext_yahoo_webcam_viewer(int id, const char *who, int connect)
{
	record(id, "webcam_viewer", {text(who, "who"), n(connect)});
}

void ext_yahoo_webcam_data_request(int id, int send) { record(id, "webcam_data_request", {n(send)}); }

int ext_yahoo_log(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	record(0, "log", {buf});
	return 0;
}

} // extern "C"
