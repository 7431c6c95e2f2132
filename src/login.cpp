// Credentials, the login and its result, library errors, logout and the post-login set-up.
#include "incoming.h"
#include "terminal.h"
#include "util.h"
#include "vornik.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include <curses.h>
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
		const char *pw = getpass("");
		copy_cut(acct->password, pw);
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
	show_logout_reason(msg);
	ylad->status = YAHOO_STATUS_OFFLINE;
	yahoo_logout();
	// The whole program stands still for the pause. A signal (a resize) ends a sleep early, so
	// the time left is read from the clock and slept again until the pause is over.
	const std::time_t until = std::time(nullptr) + 100;
	for (std::time_t now = std::time(nullptr); now < until; now = std::time(nullptr))
		sleep(static_cast<unsigned>(until - now));
	cfg.poll_loop = 0;
}

void ext_yahoo_error(int, const char *err, int fatal, int)
{
	std::string text = std::string("Yahoo Error: ") + (err ? err : "");
	if (!fatal) {
		show_notice(text, stdout);
		return;
	}
	show_logout_reason(text);
	yahoo_logout();
}

void yahoo_logout()
{
	if (!ylad || ylad->id <= 0)
		return;
	yahoo_logoff(ylad->id);
	yahoo_close(ylad->id);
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
