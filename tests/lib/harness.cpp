// The test side of the library's loop: sessions, handlers, and turns of a poll loop.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Ids that open_session() handed out; reset() closes them, whether or not the test did.
std::vector<int> &opened()
{
	static std::vector<int> ids;
	return ids;
}

} // namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

State &state()
{
	static State s;
	return s;
}

void reset()
{
	// The recording callbacks go in first, since closing the sessions can call them. The lists are
	// emptied last, so what the closing records is gone too.
	ymsg::install_callbacks(&recording_callbacks());
	for (int id : opened())
		yahoo_close(id);
	opened().clear();
	State &st = state();
	// A pending connection was not handed to the library yet, so its descriptor is still the
	// harness's to close.
	for (PendingConnect &p : st.pending)
		if (p.fd >= 0)
			::close(p.fd);
	st.pending.clear();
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
	// A callback may start a new connection, which adds to st.pending. Swapping gives the loop its
	// own list, and the new connection waits for the next turn.
	now.swap(st.pending);
	for (PendingConnect &p : now)
		p.cb(p.fd, p.error, p.data);

	// Handlers marked as removed leave the list here and not when they are withdrawn, which can
	// happen in the middle of the dispatch below.
	std::erase_if(st.handlers, [](const Handler &h) { return h.removed; });
	std::vector<pollfd> pfds;
	std::vector<int> tags;
	for (const Handler &h : st.handlers) {
		short ev = (h.cond & YAHOO_INPUT_READ ? POLLIN : 0) | (h.cond & YAHOO_INPUT_WRITE ? POLLOUT : 0);
		pfds.push_back({h.fd, ev, 0});
		tags.push_back(h.tag);
	}
	if (pfds.empty()) {
		// Sleeping keeps the length of a turn, so run_until() does not spin when nothing is
		// watched.
		sleep_ms(timeout_ms);
		return;
	}
	if (::poll(pfds.data(), pfds.size(), timeout_ms) <= 0)
		return;
	for (size_t i = 0; i < pfds.size(); ++i) {
		if (!pfds[i].revents)
			continue;
		// Calls made earlier in this turn can add or mark handlers, so the handler is looked up by
		// its tag and not by its place in the list.
		auto it = std::find_if(st.handlers.begin(), st.handlers.end(),
				       [&](const Handler &h) { return h.tag == tags[i]; });
		if (it == st.handlers.end() || it->removed)
			continue; // withdrawn during this turn
		if (pfds[i].revents & POLLNVAL) {
			ADD_FAILURE() << "a live handler on a closed descriptor " << it->fd << " (session " << it->id << ")";
			// Marked, so that the next turn does not report it again.
			it->removed = true;
			continue;
		}
		// A copy, because the call may add handlers and move the vector's elements.
		Handler h = *it;
		bool write = h.cond & YAHOO_INPUT_WRITE;
		// errno is cleared so that the value stored in calls does not come from an older failure.
		errno = 0;
		int rc = write ? yahoo_write_ready(h.id, h.fd, h.data) : yahoo_read_ready(h.id, h.fd, h.data);
		st.calls.push_back({h.id, write, rc, errno});
	}
}

bool run_until(const std::function<bool()> &pred, double seconds)
{
	auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
	while (!pred()) {
		// After the deadline pred() is asked once more, so a state reached at the last moment
		// still counts.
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

void ServerTest::SetUp()
{
	LibTest::SetUp();
	if (!*YMSGD_PATH)
		GTEST_SKIP() << "ymsgd was not built";
	server.start();
}

void ServerTest::TearDown()
{
	// The sessions close while the server still runs, so its end does not reach them as a lost
	// connection.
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
	// The order is kept and keys may repeat, as lists inside a packet rely on both.
	for (auto &[k, v] : kv)
		p.add(k, v);
	return p;
}

} // namespace harness
