// Start-up, the program-wide records, the event loop and the teardown.
#include "eventloop.h"
#include "incoming.h"
#include "reconnect.h"
#include "signals.h"
#include "util.h"
#include "vornik.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <curses.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

vornik_vals cfg;
yahoo_local_account *ylad;
char to_id[kShortText];
char st[kShortText];
const void *crash_stack_limit;

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kKeepalive = std::chrono::seconds(60);
constexpr auto kLoginStall = std::chrono::seconds(30);

// One descriptor of the wait, with what the handlers on it asked for and what came back.
struct Watch {
	int fd;
	bool want_read, want_write;
	bool read_ready, write_ready;
};

Watch *find_watch(std::vector<Watch> &watches, int fd)
{
	for (auto &w : watches)
		if (w.fd == fd)
			return &w;
	return nullptr;
}

// Frees the handlers that were withdrawn and gathers the rest by descriptor: a descriptor is
// watched for reading when any of its handlers reads, and likewise for writing.
void collect_handlers(std::vector<Watch> &watches)
{
	YList *l = connections;
	while (l) {
		YList *next = l->next;
		auto *c = static_cast<_conn *>(l->data);
		if (c->remove) {
			connections = y_list_remove_link(connections, l);
			y_list_free_1(l);
			std::free(c);
		} else {
			Watch *w = find_watch(watches, c->fd);
			if (!w) {
				watches.push_back({c->fd, false, false, false, false});
				w = &watches.back();
			}
			w->want_read |= (c->cond & YAHOO_INPUT_READ) != 0;
			w->want_write |= (c->cond & YAHOO_INPUT_WRITE) != 0;
		}
		l = next;
	}
}

// Waits for a key, a socket, an ending signal or the timeout (of the keepalive or the login).
// Returns what the wait saw on standard input.
short wait_ready(std::vector<Watch> &watches, int in_fd, bool watch_input, int timeout_ms, bool &interrupted)
{
	std::vector<pollfd> fds;
	fds.reserve(watches.size() + 2);
	// poll skips a negative descriptor, which leaves the keyboard out without shifting the rest.
	fds.push_back({watch_input ? in_fd : -1, POLLIN, 0});
	for (const auto &w : watches)
		fds.push_back({w.fd, static_cast<short>((w.want_read ? POLLIN : 0) | (w.want_write ? POLLOUT : 0)), 0});
	fds.push_back({ending_signal_fd(), POLLIN, 0});
	// EINTR (a resize) or any other failure: nothing counts as ready this turn.
	int n = poll(fds.data(), fds.size(), timeout_ms);
	interrupted = n < 0;
	if (n <= 0)
		return 0;
	// Errors and hang-ups count as ready, as select reports them, so the library reads the cause.
	constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;
	for (size_t i = 0; i < watches.size(); ++i) {
		short ev = fds[i + 1].revents;
		watches[i].read_ready = watches[i].want_read && (ev & (POLLIN | kTrouble));
		watches[i].write_ready = watches[i].want_write && (ev & (POLLOUT | kTrouble));
	}
	return fds[0].revents;
}

// Hands each ready descriptor to the library. Handlers added meanwhile go to the head of the list,
// behind this walk; withdrawn ones stay linked, flagged, until the next turn frees them.
// Returns whether anything was handed over.
bool dispatch(std::vector<Watch> &watches)
{
	bool any = false;
	for (YList *l = connections; l; l = l->next) {
		auto *c = static_cast<_conn *>(l->data);
		if (c->remove)
			continue;
		const Watch *w = find_watch(watches, c->fd);
		if (!w)
			continue; // registered during this turn
		if ((c->cond & YAHOO_INPUT_READ) && w->read_ready) {
			yahoo_callback(c, YAHOO_INPUT_READ);
			any = true;
		}
		if (!c->remove && (c->cond & YAHOO_INPUT_WRITE) && w->write_ready) {
			yahoo_callback(c, YAHOO_INPUT_WRITE);
			any = true;
		}
	}
	return any;
}

// What the turns share: the keepalive's clock and what earlier turns saw of the keyboard.
struct loop_state {
	Clock::time_point keepalive_due{};
	bool keepalive_armed = false;
	// Keys typed before login stay unread until curses discards them, so they would wake the wait
	// on every turn: after the first wake-up the keyboard is left out of the wait until the login.
	// A keyboard that hung up is left out for good.
	bool input_quiet = false, input_gone = false;
	// Output on the curses screen shows at the next key read, which refreshes the screen. So after
	// a turn that dispatched, read keys or was cut short by a signal (a resize), the next turn
	// does not wait, and the output shows at once.
	bool busy = false;
	unsigned long turns = 0;
	// A server that takes the connection and then says nothing (or nothing that moves the login on)
	// would hold the login forever.
	Clock::time_point login_due{};
	bool login_armed = false;
} loop;

// Milliseconds until `due`, for poll: 0 once it has passed, and no later than `sooner` when that is set.
int wait_until(Clock::time_point due, int sooner)
{
	auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
	int ms = left > 0 ? static_cast<int>(left) : 0;
	return sooner >= 0 && sooner < ms ? sooner : ms;
}

bool loop_keyboard()
{
	if (cfg.connected)
		return wait_for_input();
	std::fputs("Connecting . . .\r", stdout);
	std::fflush(stdout);
	return false;
}
} // namespace

void event_turn(bool (*keyboard)())
{
	const unsigned long turn = ++loop.turns;
	std::vector<Watch> watches;
	collect_handlers(watches);

	if (cfg.connected && !loop.keepalive_armed) {
		loop.keepalive_due = Clock::now() + kKeepalive;
		loop.keepalive_armed = true;
	}
	if (!cfg.connected && !loop.login_armed) {
		loop.login_due = Clock::now() + kLoginStall;
		loop.login_armed = true;
	}
	int timeout_ms = -1;
	if (loop.busy)
		timeout_ms = 0;
	else if (loop.keepalive_armed)
		timeout_ms = wait_until(loop.keepalive_due, timeout_ms);
	else if (!cfg.connected)
		timeout_ms = wait_until(loop.login_due, timeout_ms);
	if (int ms = reconnect_timeout_ms(); ms >= 0 && (timeout_ms < 0 || ms < timeout_ms))
		timeout_ms = ms;
	if (cfg.connected)
		loop.input_quiet = false;
	bool interrupted = false;
	short input = wait_ready(watches, STDIN_FILENO, !loop.input_quiet && !loop.input_gone, timeout_ms,
				 interrupted);
	end_if_signalled();
	if (input && !cfg.connected)
		loop.input_quiet = true;
	if (input & (POLLERR | POLLHUP | POLLNVAL))
		loop.input_gone = true;

	// Keys may arrive after the wait saw none: what they print shows only if the next turn
	// does not wait either.
	bool typed = keyboard();
	// A wait inside the keyboard step (a view paging) turned the loop itself and served what this
	// turn's wait saw ready. The sockets block, so they are not read again on its word.
	bool served = loop.turns != turn;

	// What the library hands over from here on is one burst of messages, until a turn finds
	// nothing more to read.
	incoming_begin();
	bool dispatched = !served && dispatch(watches);
	if (!dispatched && cfg.connected && !isendwin() && incoming_end())
		wrefresh(stdscr);
	loop.busy = served || dispatched || typed || (cfg.connected && ((input & POLLIN) || interrupted));

	if (!cfg.connected && cfg.poll_loop && ylad->id > 0 && Clock::now() >= loop.login_due)
		ext_yahoo_login_response(ylad->id, YAHOO_LOGIN_SOCK, nullptr);
	if (loop.keepalive_armed && cfg.poll_loop && Clock::now() >= loop.keepalive_due) {
		if (ylad->id > 0 && !server_lost()) {
			yahoo_keepalive(ylad->id);
			note_keepalive_sent();
		}
		loop.keepalive_due = Clock::now() + kKeepalive;
	}
	if (cfg.poll_loop)
		reconnect_step();
}

bool keyboard_gone() { return loop.input_gone; }

namespace {
void teardown()
{
	if (logfd) {
		std::fclose(logfd);
		logfd = nullptr;
	}
	while (connections) {
		YList *l = connections;
		auto *c = static_cast<_conn *>(l->data);
		close(c->fd);
		std::free(c);
		connections = y_list_remove_link(connections, l);
		y_list_free_1(l);
	}
	yahoo_logout();
	std::free(ylad);
	ylad = nullptr;
}
} // namespace

int main(int argc, char **argv)
{
	// argv sits at the top of the stack, above every frame the crash report may walk.
	crash_stack_limit = argv;
	std::setlocale(LC_ALL, "");

	if (argc > 1 && strcasecmp(argv[1], "--help") == 0) {
		vornik_display_help();
		std::fputs("\n\nRun vornik to login now.\n", stdout);
		return 1;
	}
	if (argc > 1 && strcasecmp(argv[1], "--version") == 0) {
		std::fputs("vornik " VORNIK_VERSION "\n", stdout);
		return 0;
	}
	is_first_run();
	cfg.poll_loop = 1;
	ylad = static_cast<yahoo_local_account *>(alloc_zeroed(sizeof *ylad));
	init_yahoo_connection(ylad);
	catch_ending_signals();
	while (cfg.poll_loop)
		event_turn(loop_keyboard);
	teardown();
	return 0;
}
