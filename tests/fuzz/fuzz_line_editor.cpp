// libFuzzer target for the line editor: any bytes typed on a curses screen, with resizes in between.
#include <fuzzer/FuzzedDataProvider.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "utf8_check.h"
#include "vkcontext.h"
#include "vkhistory.h"
#include "vornik.h"

// The calls the editor reaches beyond its own files, as the console tests define them.
namespace {
bool check_utf8 = false; // what was typed is valid UTF-8 without escapes
int lines_done = 0;

[[noreturn]] void die(const char *why)
{
	std::fprintf(stderr, "invariant broken: %s\n", why);
	std::abort();
}
} // namespace

void process_commands(char *line)
{
	// Empty is possible: a typed NUL (^@) stands in the line and cuts what is handed on.
	size_t n = strnlen(line, kLineSize);
	if (n >= static_cast<size_t>(kLineSize))
		die("a line handed on without its NUL");
	if (check_utf8 && !fuzzcheck::valid_utf8(std::string_view(line, n)))
		die("a finished line that is not valid UTF-8");
	++lines_done;
	vornik_addcmdtohist(line);
}
void yahoo_logout() {}
void vkswitch_context(char) {}
void vkcycle_context(char **) {}

namespace {

int keys_in = -1; // the write end of the pipe curses reads from

void check_state()
{
	if (ix < 0 || ix >= kLineSize)
		die("the line length outside the buffer");
	if (check_utf8 && !fuzzcheck::valid_utf8(std::string_view(mbuf, static_cast<size_t>(ix))))
		die("valid UTF-8 typed, invalid UTF-8 in the line");
	int y = getcury(stdscr), x = getcurx(stdscr);
	if (y < 0 || y >= LINES || x < 0 || x >= COLS)
		die("the cursor off the screen");
}

// Lets the editor read until the pipe is empty; the number of turns is bounded by what was typed.
void run_editor(size_t typed)
{
	for (size_t turn = 0; turn < typed + 4; ++turn) {
		wait_for_input();
		check_state();
		int pending = 0;
		if (ioctl(keys_in, FIONREAD, &pending) != 0)
			die("FIONREAD");
		if (pending == 0 && turn > 0) {
			wait_for_input(); // what curses still held back
			check_state();
			return;
		}
	}
}

void type(std::string keys)
{
	// ^Z would start a shell; it is the one key kept out.
	std::erase(keys, '\x1a');
	if (!keys.empty() && write(keys_in, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
		die("cannot type");
	run_editor(keys.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		std::setlocale(LC_ALL, "C.UTF-8");
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			die("pipe");
		fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
		keys_in = fds[1];
		FILE *out = std::fopen("/dev/null", "w");
		FILE *in = fdopen(fds[0], "r");
		SCREEN *scr = newterm("xterm", out, in);
		if (!scr)
			die("no curses screen");
		set_term(scr);
		raw();
		noecho();
		scrollok(stdscr, true);
		nodelay(stdscr, true);
		keypad(stdscr, true);
		set_escdelay(0);
		return true;
	}();
	(void)ready;
	if (size > 8192)
		return 0;
	FuzzedDataProvider in(data, size);
	cfg = {};
	cfg.poll_loop = 1;
	cfg.connected = 1;
	cfg.message_mode = in.ConsumeBool();
	sc = {'s', 'r'};
	std::strcpy(to_id, "bob");
	for (histbuf &h : hbufs) {
		std::free(h.cmd);
		h.cmd = nullptr;
	}
	curindex = curiter = 0;
	ix = 0;
	resize_term(24, 80);
	drop_prompt();

	int pieces = in.ConsumeIntegralInRange(1, 3);
	std::string all;
	for (int i = 0; i < pieces; ++i) {
		if (i > 0) {
			resize_term(in.ConsumeIntegralInRange(1, 60), in.ConsumeIntegralInRange(1, 200));
			ungetch(KEY_RESIZE);
		}
		std::string keys = i + 1 == pieces ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(2048);
		all += keys;
		check_utf8 = all.find('\x1b') == std::string::npos && fuzzcheck::valid_utf8(all);
		type(keys);
	}
	// Whatever is left on the line is finished, so that the next input starts on an empty one.
	type("\n");
	if (ix != 0)
		die("a line left after Enter");
	return 0;
}
