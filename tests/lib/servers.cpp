// The two servers of the library tests: a real ymsgd in its own directory, and a scripted one driven by hand.
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a ymsgd child process with its own temporary directory and database, and plays a server by
// hand over a loopback socket. For the real one, each start opens a new log, from which the chosen
// port is read, while the database stays the same across restarts. Admin commands run as separate
// short processes on that database. The scripted one takes one client at a time and feeds the
// received bytes to a decoder that hands out packets one by one. Both let the kernel choose the
// port, so tests need no fixed one.
extern char **environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

namespace {

// The child reads from in_fd and writes both stdout and stderr to out_fd. posix_spawn does not
// search PATH, so args[0] must be a path. Returns -1 if the child could not be started; otherwise
// the caller has to wait for the pid.
pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd)
{
	std::vector<char *> argv;
	// The pointers borrow from args, which outlives the call.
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

// Gives an empty string if the file cannot be opened.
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
	// A writable array, because mkdtemp replaces the X's in place.
	char tmpl[] = "/tmp/ymsg-lib-XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp failed");
	dir_ = tmpl;
	db_ = dir_ + "/ymsgd.db";
}

Ymsgd::~Ymsgd()
{
	// The order matters: stopping first completes the log, and the log must be printed before the
	// directory that holds it is removed.
	if (running())
		stop(SIGTERM);
	if (::testing::Test::HasFailure())
		std::fprintf(stderr, "---- ymsgd log (%s)\n%s----\n", dir_.c_str(), log().c_str());
	std::error_code ec;
	// The error_code form does not throw, which a destructor must not do.
	std::filesystem::remove_all(dir_, ec);
}

// Joins the logs of all starts, oldest first: after one restart these are ymsgd-0.log and
// ymsgd-1.log.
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
	// Port 0 lets the system choose a free port, which is then read from the log. It can differ
	// after each restart.
	pid_ = spawn({YMSGD_PATH, "serve", "--port", "0", "--db", db_}, in, out);
	::close(out);
	::close(in);
	ASSERT_GT(pid_, 0) << "could not start " << YMSGD_PATH;
	const std::string mark = "listening on 127.0.0.1:";
	auto deadline = Clock::now() + std::chrono::seconds(5);
	while (Clock::now() < deadline) {
		std::string text = read_file(log_path_);
		size_t at = text.find(mark);
		// Waits for the end of the line as well, or a half-written "43" could be taken for the
		// port 43127.
		if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
			port_ = std::atoi(text.c_str() + at + mark.size());
			ASSERT_GT(port_, 0) << text;
			return;
		}
		int status;
		// Notices an early exit at once instead of using up the 5 s. The child is reaped by this
		// call, so pid_ is cleared and no later signal goes to a number that is no longer ours.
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
	// Polls so that a hanging server can be given up on. After 5 s it is killed and waited for,
	// which leaves no process behind.
	while (waitpid(pid_, &status, WNOHANG) != pid_) {
		if (Clock::now() > deadline) {
			ADD_FAILURE() << "ymsgd did not end within 5 s of signal " << sig;
			::kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
			break;
		}
		sleep_ms(5);
	}
	// Only SIGTERM asks for an orderly end with exit code 0; a server killed on purpose has no
	// exit code to check.
	if (sig == SIGTERM) {
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			<< "ymsgd did not end cleanly on SIGTERM (status " << status << ")";
	}
	pid_ = -1;
}

// Runs one command to its end and returns its exit code, or -1 if it could not be started or was
// ended by a signal. Its stdout and stderr are appended to output.
int Ymsgd::run_admin(const std::vector<std::string> &args, const std::string &input, std::string &output)
{
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return -1;
	std::vector<std::string> argv{YMSGD_PATH};
	argv.insert(argv.end(), args.begin(), args.end());
	argv.push_back("--db");
	argv.push_back(db_);
	// The parent's copies of the child's ends are closed after this. With out[1] still open here,
	// the read loop would never see the end of the output.
	pid_t pid = spawn(argv, in[0], out[1]);
	::close(in[0]);
	::close(out[1]);
	if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
		output += "(short write to stdin)\n";
	::close(in[1]);
	char buf[4096];
	ssize_t r;
	// Reads to the end before waiting, since a child with more output than the pipe holds would
	// block and never exit.
	while ((r = ::read(out[0], buf, sizeof buf)) > 0)
		output.append(buf, static_cast<size_t>(r));
	::close(out[0]);
	// Stays -1 if nothing was started, which WIFEXITED does not take for a normal exit.
	int status = -1;
	if (pid > 0)
		waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Ymsgd::useradd(const std::string &id, const std::string &password)
{
	std::string out;
	// The password goes in as a line on stdin, not as an argument.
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
	// Non-blocking, so that accept_client can try again and again without getting stuck.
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
	// Returns at once if a client is already connected. Otherwise it tries until one comes or
	// run_until gives up.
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
			// Decodes before reading: one recv may bring several packets, and those left over are
			// handed out by later calls.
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
				// Only 0 means that the peer closed. A negative result usually means there is
				// nothing to read yet, and the next poll tries again.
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
		// Each wait gets just the time that is left, so the whole call lasts about the given time
		// however many packets come: after one at 0.2 s of 0.5 s, 0.3 s remain.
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
		// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed client
		// into an error here instead of a SIGPIPE that would end the test program.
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
	// Makes a second call harmless and lets accept_client take the next connection.
	client_ = -1;
}

// Plays the server's side up to the client's AUTHRESP, which is handed back unanswered: the caller
// decides whether the login succeeds. The steps must come in this order, and any other packet in
// between ends it with false.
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
	a.add(ymsg::kId, user).add(ymsg::kChallenge, challenge);
	// Added after the id and the challenge, so a test can put further fields into the same packet.
	for (auto &[k, v] : extra)
		a.add(k, v);
	send(a);
	if (!next(authresp))
		return false;
	return authresp.service == ymsg::SVC_AUTHRESP;
}

} // namespace harness
