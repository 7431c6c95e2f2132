// Desktop pop-ups: the way chosen at login, the rate limit, and raising one.
#include "notify.h"

#include "peertext.h"
#include "terminal.h"
#include "util.h"
#include "vornik.h"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <curses.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

time_t last;
time_t (*vornik_clock)(time_t *) = std::time;

namespace {

constexpr time_t kPopupWindow = 120;
constexpr const char *kProbeText = "logging in";

// How pop-ups go. chosen is never kdialog: cfg.kde_pres stands for that, as it did before the key.
enum class popup_way { none, kdialog, notify_send, terminal, bell };
popup_way chosen = popup_way::none;
terminal_popup escape_kind = terminal_popup::none;

// One argument per value and no shell; "--" so that a text beginning with "-" is no option.
struct popup_argv {
	explicit popup_argv(popup_way way, const char *text)
	{
		if (way == popup_way::notify_send)
			argv = {"notify-send", "--app-name=vornik", "--expire-time=1000", "--", text, nullptr};
		else
			argv = {"kdialog", "--passivepopup", text, "1", nullptr, nullptr};
	}
	char *const *get() const { return const_cast<char *const *>(argv.data()); }
	std::array<const char *, 6> argv;
};

pid_t spawn_popup(const popup_argv &args, bool null_stdin)
{
	SpawnActions fa;
	if (!fa)
		return -1;
	if (null_stdin)
		fa.open(0, "/dev/null", O_RDONLY);
	fa.open(1, "/dev/null", O_WRONLY);
	fa.open(2, "/dev/null", O_WRONLY);
	pid_t pid = -1;
	if (posix_spawnp(&pid, args.get()[0], fa.get(), nullptr, args.get(), environ) != 0)
		pid = -1;
	return pid;
}

bool wait_ok(pid_t pid)
{
	int status = 0;
	pid_t r;
	do
		r = waitpid(pid, &status, 0);
	while (r < 0 && errno == EINTR);
	return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A pop-up of the probe's text that ends well: the tool is there and can reach the desktop.
bool probe(popup_way way)
{
	pid_t pid = spawn_popup(popup_argv(way, kProbeText), false);
	return pid > 0 && wait_ok(pid);
}

// Double fork: the middle child starts the pop-up and ends at once, so the pop-up is nobody's
// child here and the shell escape's own wait for bash is never disturbed.
void spawn_detached(popup_way way, const char *text)
{
	pid_t mid = fork();
	if (mid < 0)
		return;
	if (mid == 0) {
		setsid();
		_exit(spawn_popup(popup_argv(way, text), true) < 0 ? 1 : 0);
	}
	wait_ok(mid);
}

// An empty variable tells as little as an unset one.
const char *env(const char *name)
{
	const char *v = std::getenv(name);
	return v && *v ? v : nullptr;
}

popup_way terminal_way(bool forced)
{
	escape_kind = terminal_popup_kind(env("TERM"), env("TERM_PROGRAM"), env("KITTY_WINDOW_ID") != nullptr);
	// Asked for by name on a terminal not known: the escape that most terminals taking one know.
	if (escape_kind == terminal_popup::none && forced)
		escape_kind = terminal_popup::osc777;
	return escape_kind == terminal_popup::none ? popup_way::none : popup_way::terminal;
}

popup_way choose()
{
	switch (cfg.notify) {
	case NOTIFY_UNSET:
	case NOTIFY_KDIALOG:
		return probe(popup_way::kdialog) ? popup_way::kdialog : popup_way::none;
	case NOTIFY_AUTO:
		if (probe(popup_way::kdialog))
			return popup_way::kdialog;
		if (probe(popup_way::notify_send))
			return popup_way::notify_send;
		if (popup_way way = terminal_way(false); way != popup_way::none)
			return way;
		return popup_way::bell;
	case NOTIFY_NOTIFY_SEND:
		return probe(popup_way::notify_send) ? popup_way::notify_send : popup_way::none;
	case NOTIFY_TERMINAL:
		return terminal_way(true);
	case NOTIFY_BELL:
		return popup_way::bell;
	case NOTIFY_OFF:
		break;
	}
	return popup_way::none;
}

bool starts_with(const char *s, std::string_view prefix) { return s && std::string_view(s).starts_with(prefix); }
bool equals(const char *s, std::string_view word) { return s && word == s; }

} // namespace

terminal_popup terminal_popup_kind(const char *term, const char *term_program, bool kitty)
{
	if (starts_with(term, "screen") || starts_with(term, "tmux") || equals(term_program, "tmux"))
		return terminal_popup::none;
	if (kitty || starts_with(term, "xterm-kitty") || equals(term_program, "iTerm.app"))
		return terminal_popup::osc9;
	if (starts_with(term, "foot") || starts_with(term, "xterm-ghostty") || starts_with(term, "wezterm") ||
	    equals(term_program, "WezTerm") || equals(term_program, "ghostty"))
		return terminal_popup::osc777;
	return terminal_popup::none;
}

std::string popup_escape(terminal_popup kind, std::string_view text)
{
	std::string body;
	add_one_line(body, text);
	for (char &c : body)
		if (c == ';')
			c = ',';
	if (kind == terminal_popup::osc777)
		return "\033]777;notify;vornik;" + body + "\033\\";
	if (kind == terminal_popup::osc9)
		return "\033]9;" + body + "\033\\";
	return {};
}

void init_and_check_kde()
{
	popup_way way = choose();
	cfg.kde_pres = way == popup_way::kdialog;
	chosen = cfg.kde_pres ? popup_way::none : way;
}

void vornik_notification(char *str, int flag)
{
	popup_way way = cfg.kde_pres ? popup_way::kdialog : chosen;
	if (!cfg.notice || way == popup_way::none)
		return;
	if (flag == 0) {
		time_t now = vornik_clock(nullptr);
		if (now - last <= kPopupWindow)
			return;
		last = now;
	}
	switch (way) {
	case popup_way::kdialog:
	case popup_way::notify_send:
		return spawn_detached(way, str);
	case popup_way::terminal:
		return write_between_updates(popup_escape(escape_kind, str));
	case popup_way::bell:
		if (curses_active())
			beep();
		return;
	case popup_way::none:
		return;
	}
}
