// Credentials, the login and its result, library errors, logout and the post-login set-up.
#include "incoming.h"
#include "no_echo.h"
#include "reconnect.h"
#include "signals.h"
#include "terminal.h"
#include "util.h"
#include "vornik.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include <curses.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "vkcontext.h"

namespace {
// The reason for a forced logout, when it was shown while curses owned the terminal: that screen goes
// with curses (on most terminals an alternate screen), so the logout writes the reason again.
std::string logout_reason;

void show_logout_reason(const std::string &text)
{
	if (curses_active())
		logout_reason = text;
	show_notice(text, stdout);
}

// A word of standard input, as a "%254s" read would take it, but a longer word is cut to 254
// characters and the rest of its line is dropped rather than left for the next read.
bool read_word(char *out)
{
	int ch;
	do
		ch = std::getchar();
	while (ch != EOF && std::isspace(ch));
	if (ch == EOF)
		return false;
	int n = 0;
	while (ch != EOF && !std::isspace(ch)) {
		if (n < kShortText - 1)
			out[n++] = static_cast<char>(ch);
		ch = std::getchar();
	}
	out[n] = '\0';
	while (ch != EOF && ch != '\n')
		ch = std::getchar();
	return true;
}

const char *failure_message(int succ)
{
	switch (succ) {
	case YAHOO_LOGIN_UNAME:
		return "Could not login: UserName not recognized";
	case YAHOO_LOGIN_PASSWD:
		return "Could not login: Password incorrect";
	case YAHOO_LOGIN_LOCK:
		return "Could not login: Account has been locked";
	case YAHOO_LOGIN_DUPL:
		return "You have been logged due to a duplicate login.";
	case YAHOO_LOGIN_SOCK:
		return "Login failed: The server closed the socket.";
	default:
		return nullptr;
	}
}

// A line of standard input without its line end, cut to 254 characters; the rest of a longer line is
// dropped. At the end of input, what was read (maybe nothing).
void read_line(char *out)
{
	int n = 0;
	for (int ch; (ch = std::getchar()) != EOF && ch != '\n';)
		if (n < kShortText - 1)
			out[n++] = static_cast<char>(ch);
	out[n] = '\0';
}

// The signals that end a program at a prompt put the echo back first, then end it as they would
// have (the wizard does the same at its own password prompt).
const NoEcho *volatile quiet_now;
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restore_echo_and_end(int sig)
{
	if (const NoEcho *quiet = quiet_now)
		quiet->restore();
	signal(sig, SIG_DFL);
	raise(sig);
}

void read_password(char *out)
{
	struct sigaction sa{}, saved[std::size(kEndingSignals)];
	sa.sa_handler = restore_echo_and_end;
	sigemptyset(&sa.sa_mask);
	sigset_t ending, unblocked;
	sigemptyset(&ending);
	for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
		sigaction(kEndingSignals[i], &sa, &saved[i]);
		sigaddset(&ending, kEndingSignals[i]);
	}
	// The handler finds the echo off only together with what puts it back.
	sigprocmask(SIG_BLOCK, &ending, &unblocked);
	{
		// Typed-ahead keys stay: the echo goes off without flushing the input.
		NoEcho quiet(TCSANOW);
		quiet_now = &quiet;
		sigprocmask(SIG_SETMASK, &unblocked, nullptr);
		read_line(out);
		sigprocmask(SIG_BLOCK, &ending, nullptr);
		quiet_now = nullptr;
	}
	sigprocmask(SIG_SETMASK, &unblocked, nullptr);
	for (size_t i = 0; i < std::size(kEndingSignals); ++i)
		sigaction(kEndingSignals[i], &saved[i], nullptr);
	// The line end typed was not echoed.
	std::fputc('\n', stdout);
}

volatile sig_atomic_t pause_interrupted;

extern "C" void note_interrupt(int) { pause_interrupted = 1; }

// The pause after a failed login, ended at once by a key or by Ctrl-C. From construction on, Ctrl-C
// is held back for the wait, so that it ends the pause rather than the program, and it cannot slip
// in between the test and the wait; the signal's handling comes back with the destruction.
class key_pause {
public:
	key_pause()
	{
		pause_interrupted = 0;
		struct sigaction sa{};
		sa.sa_handler = note_interrupt;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGINT, &sa, &saved_action_);
		sigset_t block;
		sigemptyset(&block);
		sigaddset(&block, SIGINT);
		sigprocmask(SIG_BLOCK, &block, &saved_mask_);
		in_wait_ = saved_mask_;
		sigdelset(&in_wait_, SIGINT);
	}
	~key_pause()
	{
		sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
		sigaction(SIGINT, &saved_action_, nullptr);
	}
	key_pause(const key_pause &) = delete;
	key_pause &operator=(const key_pause &) = delete;

	// Keys come one at a time and unechoed while it lasts; the terminal's mode comes back after it.
	void wait(int seconds)
	{
		NoEcho keys(TCSANOW, ICANON);
		using Clock = std::chrono::steady_clock;
		const auto until = Clock::now() + std::chrono::seconds(seconds);
		bool keyboard = true;
		while (!pause_interrupted) {
			auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
			if (left <= 0)
				return;
			timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
			pollfd p[] = {{keyboard ? STDIN_FILENO : -1, POLLIN, 0}, {ending_signal_fd(), POLLIN, 0}};
			if (ppoll(p, 2, &ts, &in_wait_) <= 0)
				continue;
			// The terminal goes back to its mode before the program ends.
			if (p[1].revents) {
				keys.restore();
				end_if_signalled();
			}
			char key[64];
			ssize_t n = read(STDIN_FILENO, key, sizeof key);
			if (n > 0)
				return;
			// At the end of input no key will come: the pause runs its time.
			if (n == 0 || (errno != EINTR && errno != EAGAIN))
				keyboard = false;
		}
	}

private:
	struct sigaction saved_action_{};
	sigset_t saved_mask_{}, in_wait_{};
};

char **alloc_list()
{
	return static_cast<char **>(alloc_zeroed(num_context * sizeof(char *)));
}
} // namespace

void init_yahoo_connection(yahoo_local_account *acct)
{
	cfg.port_to_use = 5050;
	acct->yahoo_id[0] = '\0';
	acct->password[0] = '\0';
	read_yahooconf();

	std::fputs("Yahoo Id: ", stdout);
	if (acct->yahoo_id[0] == '\0') {
		std::fflush(stdout);
		// No id and nothing left to read: no session was started, so there is nothing to log out.
		if (!read_word(acct->yahoo_id)) {
			std::fputs("\nNo Yahoo Id given.\n", stdout);
			std::exit(255);
		}
	} else {
		std::printf("%s\n", acct->yahoo_id);
	}

	std::fputs("Password: ", stdout);
	if (acct->password[0] == '\0') {
		std::fflush(stdout);
		read_password(acct->password);
	} else {
		std::fputs("*******\n", stdout);
	}
	ext_yahoo_login(acct);
}

void ext_yahoo_login(yahoo_local_account *acct)
{
	acct->id = yahoo_init_with_attributes(acct->yahoo_id, acct->password, "pager_host", cfg.host, "pager_port",
					      static_cast<int>(cfg.port_to_use), static_cast<char *>(nullptr));
	acct->status = YAHOO_STATUS_OFFLINE;
	// The library refuses unusable settings; without a session the loop would wait for nothing.
	if (acct->id <= 0) {
		std::fputs("Could not start the login.\n", stdout);
		acct->id = 0;
		cfg.poll_loop = 0;
		return;
	}
	const char *label = yahoo_status_code(static_cast<yahoo_status>(cfg.init_state));
	std::printf("Setting %s mode\n", label);
	std::fputs("Enabling kdialog notification if available\n", stdout);
	std::fflush(stdout);
	copy_cut(st, label);
	acct->status = cfg.init_state;
	yahoo_login(acct->id, cfg.init_state);
}

void ext_yahoo_login_response(int id, int succ, const char *)
{
	if (reconnect_login_result(succ))
		return;
	if (succ == YAHOO_LOGIN_OK) {
		ylad->status = yahoo_current_status(id);
		cfg.connected = 1;
		init_rest();
		vornik_clear();
		print_attr(ATTR_NORMAL, "\nLogged in ...\n");
		drop_prompt();
		std::fflush(stdout);
		return;
	}
	const char *msg = failure_message(succ);
	if (!msg)
		return;
	key_pause pause;
	// Only a key pressed once the reason is shown ends the pause.
	tcflush(STDIN_FILENO, TCIFLUSH);
	show_logout_reason(msg);
	ylad->status = YAHOO_STATUS_OFFLINE;
	yahoo_logout();
	// The whole program stands still for the pause.
	pause.wait(100);
	cfg.poll_loop = 0;
}

void ext_yahoo_error(int, const char *err, int fatal, int)
{
	std::string text = std::string("Yahoo Error: ") + (err ? err : "");
	if (reconnect_keeps_error(err))
		return;
	if (!fatal) {
		show_notice(text, stdout);
		return;
	}
	if (reconnect_after(err))
		return;
	show_logout_reason(text);
	yahoo_logout();
}

void yahoo_logout()
{
	// Between reconnect attempts no session is open, but the program still has its screen to end.
	if (!ylad || (ylad->id <= 0 && !server_lost()))
		return;
	reconnect_stop();
	if (ylad->id > 0) {
		yahoo_logoff(ylad->id);
		yahoo_close(ylad->id);
	}
	ylad->status = YAHOO_STATUS_OFFLINE;
	ylad->id = 0;
	cfg.poll_loop = 0;
	if (curses_active()) {
		in_step();
		wrefresh(stdscr);
	}
	endwin();
	if (!logout_reason.empty()) {
		write_visible(stdout, logout_reason.c_str());
		std::fputc('\n', stdout);
		logout_reason.clear();
	}
	std::fputs("\nLogged out.\n", stdout);
	std::fflush(stdout);
}

void init_rest()
{
	init_others();
	init_and_check_kde();
	init_term();
}

void init_others()
{
	struct sigaction sa{};
	sa.sa_handler = dump_stack_trace;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGSEGV, &sa, nullptr);

	send_cl = alloc_list();
	recv_cl = alloc_list();
	context = alloc_list();
	for (int i = 0; i < num_context; ++i) {
		send_cl[i] = static_cast<char *>(alloc_zeroed(kShortText));
		recv_cl[i] = static_cast<char *>(alloc_zeroed(kShortText));
		context[i] = static_cast<char *>(alloc_zeroed(kShortText));
	}
	open_event_log();
	cfg.notice = 1;
}
