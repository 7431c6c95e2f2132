// Test harness for the library: recorded callbacks, a handler loop, a real ymsgd, a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "callbacks.h"
#include "keys.h"
#include "packet.h"
#include "yahoo2.h"
#include "yahoo2_callbacks.h"

namespace harness {

// One callback as the library made it: its name and its arguments as texts ("NULL" for a null).
struct Event {
	int id;
	std::string kind;
	std::vector<std::string> args;
	std::string str() const; // kind(arg, arg, ...)
};

// How ext_yahoo_connect_async behaves.
enum class ConnectMode {
	immediate, // blocking connect, callback inside the call (the program's usual case)
	deferred,  // blocking connect, callback from the next loop turn (a pending connection)
	refuse,    // no connection at all: -1 with ECONNREFUSED (for looking at host and port)
};

struct Handler {
	int tag;
	int id;
	int fd;
	yahoo_input_condition cond;
	void *data;
	bool removed;
};

struct ReadyCall {
	int id;
	bool write;
	int rc;
	int err;
};

struct PendingConnect {
	yahoo_connect_callback cb;
	int fd;
	int error;
	void *data;
};

struct State {
	std::vector<Event> events;
	std::vector<Handler> handlers;
	std::vector<ReadyCall> calls;
	std::vector<std::string> connects; // "host:port"
	std::vector<PendingConnect> pending; // deferred connections, completed at the next turn
	ConnectMode mode = ConnectMode::immediate;
	int next_tag = 0;
	// Called after each event is recorded, from inside the library (to test re-entry).
	std::function<void(const Event &)> on_event;
};

State &state();
// Installs the recording callbacks; no sessions, handlers or events are left.
void reset();
// The callbacks that record events into state().
const ymsg::Callbacks &recording_callbacks();
void sleep_ms(int ms);

// Events of one session, optionally of one kind.
std::vector<Event> events(int id, std::string_view kind = {});
int count(int id, std::string_view kind);
bool has(int id, const std::string &str);
std::string dump(int id); // every event of a session, one a line, for failure messages
std::vector<Handler> live_handlers(int id);

// One turn of the program's loop: pending connections, then poll and dispatch (lazy removal).
void turn(int timeout_ms = 20);
// Turns until pred() holds or the time is up; returns pred().
bool run_until(const std::function<bool()> &pred, double seconds = 5.0);
void run_for(double seconds);

int open_session(const std::string &user, const std::string &password, int port, const char *host = "127.0.0.1");

// A real ymsgd with its own temporary directory and database.
class Ymsgd {
public:
	Ymsgd();
	~Ymsgd();
	Ymsgd(const Ymsgd &) = delete;
	Ymsgd &operator=(const Ymsgd &) = delete;

	void start(); // parses the port from the log line "listening on 127.0.0.1:PORT"
	void stop(int sig = SIGTERM);
	bool running() const { return pid_ > 0; }
	int port() const { return port_; }
	const std::string &dir() const { return dir_; }
	std::string log() const;

	// Admin commands; each must succeed.
	void useradd(const std::string &id, const std::string &password);
	void lock(const std::string &id);
	void buddy_add(const std::string &owner, const std::string &group, const std::vector<std::string> &buddies);

private:
	int run_admin(const std::vector<std::string> &args, const std::string &input, std::string &output);
	std::string dir_;
	std::string db_;
	std::string log_path_;
	pid_t pid_ = -1;
	int port_ = 0;
	int starts_ = 0;
};

// A listening socket the test drives by hand, for packets ymsgd never sends.
class ScriptedServer {
public:
	ScriptedServer();
	~ScriptedServer();
	int port() const { return port_; }
	// Waits (turning the loop) for the library's connection.
	bool accept_client();
	// Turns the loop until a whole packet arrives from the library.
	bool next(ymsg::Packet &p, double seconds = 5.0);
	// Everything that arrived within the time, as packets.
	std::vector<ymsg::Packet> drain(double seconds = 0.3);
	void send(const ymsg::Packet &p);
	void send_raw(std::string_view bytes);
	void close_client();
	// Answers VERIFY and AUTH with the given challenge and extra AUTH keys, returns the AUTHRESP.
	bool serve_login(ymsg::Packet &authresp, const std::string &user, const std::string &challenge,
			 uint32_t session_id, const std::vector<std::pair<int, std::string>> &extra = {});

private:
	int listen_fd_ = -1;
	int client_ = -1;
	int port_ = 0;
	ymsg::Decoder decoder_;
};

// Fixtures: every test starts and ends with no sessions, handlers or events.
class LibTest : public ::testing::Test {
protected:
	void SetUp() override { reset(); }
	void TearDown() override { reset(); }
};

// A fixture with a real ymsgd and accounts sharing one password.
class ServerTest : public LibTest {
protected:
	static constexpr const char *kPassword = "pw-\xc3\xa9t\xc3\xa9 42";
	void SetUp() override;
	void TearDown() override;
	void accounts(std::initializer_list<const char *> ids);
	// Opens a session, logs in and waits for the login result (any result).
	int login(const std::string &user, const std::string &password = kPassword, int initial = 0);
	// The same, and the result must be OK; also waits for the first buddy list.
	int login_ok(const std::string &user, int initial = 0);
	Ymsgd server;
};

// Packet helpers for tables.
std::vector<std::pair<int, std::string>> fields(const ymsg::Packet &p);
ymsg::Packet make_packet(uint16_t service, uint32_t status, const std::vector<std::pair<int, std::string>> &kv,
			 uint32_t session_id = 0);

} // namespace harness
