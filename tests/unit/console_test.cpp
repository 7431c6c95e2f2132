// The line editor on a real curses screen over a pseudo-terminal: echo, delete, wrapped rows, resize, keys.
#include "vkcontext.h"
#include "vkhistory.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curses.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

// What the editor hands on is recorded here.
namespace {
std::vector<std::string> calls;
}

void process_commands(char *line) { calls.push_back("process " + std::string(line)); }
void yahoo_logout() { calls.push_back("logout"); }
void vkswitch_context(char index) { calls.push_back(std::string("switch ") + index); }
void vkcycle_context(char **list) { calls.push_back(list == send_cl ? "cycle send" : "cycle recv"); }

namespace {

// A curses screen on a pseudo-terminal of the given size; keys are typed into its master side.
class Screen : public ::testing::Test {
protected:
	void open_screen(int rows, int cols)
	{
		winsize ws{};
		ws.ws_row = static_cast<unsigned short>(rows);
		ws.ws_col = static_cast<unsigned short>(cols);
		ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
		in_ = fdopen(dup(slave_), "r");
		out_ = fdopen(dup(slave_), "w");
		scr_ = newterm("xterm", out_, in_);
		ASSERT_NE(scr_, nullptr);
		set_term(scr_);
		// The modes of the terminal set-up, which starts on the real terminal instead.
		raw();
		noecho();
		scrollok(stdscr, true);
		nodelay(stdscr, true);
		keypad(stdscr, true);
		start_color();
		init_pair(2, COLOR_MAGENTA, COLOR_BLACK);
		set_escdelay(100);
		stop_ = false;
		drain_ = std::thread([this] {
			char buf[4096];
			while (!stop_) {
				pollfd p{master_, POLLIN, 0};
				if (poll(&p, 1, 20) > 0 && read(master_, buf, sizeof buf) <= 0)
					break;
			}
		});
	}

	void SetUp() override
	{
		std::setlocale(LC_ALL, "C.UTF-8");
		cfg = {};
		cfg.poll_loop = 1;
		cfg.connected = 1;
		sc = {'s', 'r'};
		ix = 0;
		to_id[0] = '\0';
		calls.clear();
		for (histbuf &h : hbufs) {
			std::free(h.cmd);
			h.cmd = nullptr;
		}
		curindex = curiter = 0;
	}

	void TearDown() override
	{
		if (!scr_)
			return;
		endwin();
		stop_ = true;
		drain_.join();
		delscreen(scr_);
		std::fclose(in_);
		std::fclose(out_);
		close(slave_);
		close(master_);
		scr_ = nullptr;
	}

	// Types the bytes and lets one call of the editor read them.
	void type(const std::string &keys)
	{
		if (keys.empty())
			wait_for_input();
		for (size_t at = 0; at < keys.size(); at += 512) {
			std::string part = keys.substr(at, 512);
			ASSERT_EQ(write(master_, part.data(), part.size()), static_cast<ssize_t>(part.size()));
			pollfd p{fileno(in_), POLLIN, 0};
			ASSERT_GT(poll(&p, 1, 2000), 0);
			usleep(2000);
			wait_for_input();
		}
	}

	void resize(int rows, int cols)
	{
		winsize ws{};
		ws.ws_row = static_cast<unsigned short>(rows);
		ws.ws_col = static_cast<unsigned short>(cols);
		ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
		std::raise(SIGWINCH);
		wait_for_input();
	}

	// The text of a screen row, blanks at its end left off; the cursor stays where it is.
	static std::string row(int y)
	{
		int cy, cx;
		getyx(stdscr, cy, cx);
		wchar_t w[512] = {};
		mvwinnwstr(stdscr, y, 0, w, COLS);
		wmove(stdscr, cy, cx);
		std::string s;
		for (wchar_t *p = w; *p; ++p) {
			char mb[MB_LEN_MAX];
			std::mbstate_t st{};
			size_t n = std::wcrtomb(mb, *p, &st);
			s.append(mb, n);
		}
		while (!s.empty() && s.back() == ' ')
			s.pop_back();
		return s;
	}
	static std::vector<std::string> rows(int from, int to)
	{
		std::vector<std::string> r;
		for (int y = from; y <= to; ++y)
			r.push_back(row(y));
		return r;
	}
	static std::pair<int, int> cursor()
	{
		int y, x;
		getyx(stdscr, y, x);
		return {y, x};
	}
	static std::string line() { return std::string(mbuf, ix); }

	int master_ = -1, slave_ = -1;
	FILE *in_ = nullptr, *out_ = nullptr;
	SCREEN *scr_ = nullptr;
	std::thread drain_;
	std::atomic<bool> stop_{false};
};

const std::string kBackspace = "\x7f";

TEST_F(Screen, TypedTextFollowsThePromptDirectly)
{
	open_screen(10, 40);
	drop_prompt();
	type("ls -l");
	EXPECT_EQ(row(0), "Vornik $ls -l");
	EXPECT_EQ(line(), "ls -l");
	EXPECT_EQ(cursor(), std::make_pair(0, 13));
}

TEST_F(Screen, MessageModePromptIsThePartnerInColourPair2)
{
	open_screen(10, 40);
	cfg.message_mode = 1;
	std::strcpy(to_id, "amy");
	drop_prompt();
	type("hi");
	EXPECT_EQ(row(0), "amy << hi");
	EXPECT_EQ(mvwinch(stdscr, 0, 0) & A_COLOR, static_cast<chtype>(COLOR_PAIR(2)));
	EXPECT_EQ(mvwinch(stdscr, 0, 6) & A_COLOR, static_cast<chtype>(COLOR_PAIR(2)));
	EXPECT_EQ(mvwinch(stdscr, 0, 7) & A_COLOR, 0u);
}

TEST_F(Screen, MultibyteCharactersAreOneUnitForEchoAndDelete)
{
	open_screen(10, 40);
	drop_prompt();
	type("é中x");
	EXPECT_EQ(row(0), "Vornik $é中x");
	EXPECT_EQ(line(), "é中x");
	EXPECT_EQ(cursor(), std::make_pair(0, 12));
	const struct {
		const char *row, *line;
		int x;
	} steps[] = {{"Vornik $é中", "é中", 11}, {"Vornik $é", "é", 9}, {"Vornik $", "", 8}, {"Vornik $", "", 8}};
	for (auto &s : steps) {
		type(kBackspace);
		EXPECT_EQ(row(0), s.row);
		EXPECT_EQ(line(), s.line);
		EXPECT_EQ(cursor(), std::make_pair(0, s.x));
	}
}

TEST_F(Screen, AllDeleteKeysRemoveOneCharacter)
{
	open_screen(10, 40);
	drop_prompt();
	// Ctrl-H, Ctrl-_, DEL, and the Backspace and Delete keys of the terminal.
	for (const char *key : {"\x08", "\x1f", "\x7f", "\x1b[3~"}) {
		type("ab");
		type(key);
		EXPECT_EQ(line(), "a") << key;
		type(kBackspace);
		EXPECT_EQ(row(0), "Vornik $") << key;
	}
}

TEST_F(Screen, DeletingBackOverARowBoundaryClearsTheWrappedRow)
{
	open_screen(10, 20);
	drop_prompt();
	type("abcdefghijklmno"); // 8 + 15 cells: 20 on the first row, 3 on the second
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $abcdefghijkl", "mno"}));
	const struct {
		int deletes;
		std::vector<std::string> rows;
		std::pair<int, int> at;
	} steps[] = {
		{2, {"Vornik $abcdefghijkl", "m"}, {1, 1}},
		{1, {"Vornik $abcdefghijkl", ""}, {1, 0}},
		{1, {"Vornik $abcdefghijk", ""}, {0, 19}},
		{3, {"Vornik $abcdefgh", ""}, {0, 16}},
	};
	for (auto &s : steps) {
		for (int i = 0; i < s.deletes; ++i)
			type(kBackspace);
		EXPECT_EQ(rows(0, 1), s.rows);
		EXPECT_EQ(cursor(), s.at);
	}
	type("XYZWV");
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $abcdefghXYZW", "V"}));
}

TEST_F(Screen, AWideCharacterThatDoesNotFitWrapsWholeAndDeletesCleanly)
{
	open_screen(10, 20);
	drop_prompt();
	type("aaaaaaaaaaa中"); // 19 cells, then a wide one that needs two
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $aaaaaaaaaaa", "中"}));
	EXPECT_EQ(cursor(), std::make_pair(1, 2));
	type(kBackspace);
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $aaaaaaaaaaa", ""}));
	EXPECT_EQ(cursor(), std::make_pair(0, 19));
	type("b");
	EXPECT_EQ(row(0), "Vornik $aaaaaaaaaaab");
	EXPECT_EQ(cursor(), std::make_pair(1, 0));
}

TEST_F(Screen, TheLimitDropsACharacterThatDoesNotFitWhole)
{
	open_screen(8, 40);
	drop_prompt();
	type(std::string(4094, 'a'));
	ASSERT_EQ(ix, 4094);
	type("é"); // two bytes, one free
	EXPECT_EQ(ix, 4094);
	type("bc");
	EXPECT_EQ(ix, 4095);
	EXPECT_EQ(mbuf[4094], 'b');
	// 8 + 4095 cells: the last row holds the end of the line.
	EXPECT_EQ(row(cursor().first), std::string(22, 'a') + "b");

	// Deleting the whole line brings the prompt back although it had scrolled far off the top.
	type(std::string(4095, kBackspace[0]));
	EXPECT_EQ(ix, 0);
	EXPECT_EQ(row(0), "Vornik $");
	EXPECT_EQ(cursor(), std::make_pair(0, 8));
	for (int y = 1; y < LINES; ++y)
		EXPECT_EQ(row(y), "") << y;
}

TEST_F(Screen, RecallReplacesAWrappedLineOnEveryRow)
{
	open_screen(4, 20);
	std::string ps = "ps";
	vornik_addcmdtohist(ps.data());
	curiter = curindex - 1;
	drop_prompt();
	type(std::string(100, 'x')); // 108 cells over six rows: the prompt scrolls off the top
	type("\x1bOA");			     // Up
	EXPECT_EQ(line(), "ps");
	EXPECT_EQ(rows(0, 3), (std::vector<std::string>{"Vornik $ps", "", "", ""}));
	EXPECT_EQ(cursor(), std::make_pair(0, 10));
}

TEST_F(Screen, UpRecallsOnlyOutsideMessageModeAndDownDoesNothing)
{
	open_screen(6, 40);
	std::string cmd = "ls -l";
	vornik_addcmdtohist(cmd.data());
	curiter = curindex - 1;
	drop_prompt();
	type("ab\x1bOB"); // Down
	EXPECT_EQ(line(), "ab");
	cfg.message_mode = 1;
	type("\x1bOA");
	EXPECT_EQ(line(), "ab");
	cfg.message_mode = 0;
	type("\x1bOA");
	EXPECT_EQ(line(), "ls -l");
	EXPECT_EQ(row(0), "Vornik $ls -l");
}

TEST_F(Screen, NarrowingTheTerminalReflowsPromptAndLine)
{
	open_screen(10, 40);
	printw("some output\n");
	drop_prompt();
	type(std::string(25, 'y')); // 33 cells on one row
	resize(10, 20);
	EXPECT_EQ(COLS, 20);
	EXPECT_EQ(rows(0, 3), (std::vector<std::string>{"some output", "Vornik $" + std::string(12, 'y'),
							std::string(13, 'y'), ""}));
	EXPECT_EQ(cursor(), std::make_pair(2, 13));
	type(std::string(8, kBackspace[0]) + "z");
	EXPECT_EQ(rows(1, 3), (std::vector<std::string>{"Vornik $" + std::string(12, 'y'), "yyyyyz", ""}));
}

TEST_F(Screen, ShorteningTheTerminalKeepsThePromptOnScreen)
{
	open_screen(10, 30);
	for (int i = 0; i < 8; ++i)
		printw("line %d\n", i);
	drop_prompt(); // on row 8
	type("half typed");
	resize(5, 30);
	EXPECT_EQ(LINES, 5);
	EXPECT_EQ(row(4), "Vornik $half typed");
	EXPECT_EQ(cursor(), std::make_pair(4, 18));
	type(kBackspace);
	EXPECT_EQ(row(4), "Vornik $half type");
}

TEST_F(Screen, WideningTheTerminalJoinsTheWrappedRows)
{
	open_screen(10, 20);
	drop_prompt();
	type(std::string(20, 'w'));
	resize(10, 40);
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $" + std::string(20, 'w'), ""}));
	EXPECT_EQ(cursor(), std::make_pair(0, 28));
}

TEST_F(Screen, CtrlLShowsOnlyThePromptAndKeepsTheLine)
{
	open_screen(10, 40);
	printw("old\n");
	drop_prompt();
	type("abc\x0c");
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $", ""}));
	EXPECT_EQ(line(), "abc");
	type(kBackspace); // the line loses a character the screen does not show; the prompt stays
	EXPECT_EQ(line(), "ab");
	EXPECT_EQ(row(0), "Vornik $");
	type("xyz");
	EXPECT_EQ(line(), "abxyz");
	EXPECT_EQ(row(0), "Vornik $xyz");
	for (int i = 0; i < 5; ++i)
		type(kBackspace);
	EXPECT_EQ(line(), "");
	EXPECT_EQ(row(0), "Vornik $");
}

TEST_F(Screen, EnterAndAltEnterHandTheLineOn)
{
	open_screen(10, 40);
	drop_prompt();
	for (const char *finish : {"\r", "\x1b\r"}) {
		calls.clear();
		curiter = 7;
		type(std::string("ls -l") + finish + "ps");
		EXPECT_EQ(calls, (std::vector<std::string>{"process ls -l"})) << "finished by " << finish[0] + 0;
		EXPECT_EQ(curiter, curindex - 1);
		type("");
		EXPECT_EQ(line(), "ps");
		type(std::string(2, kBackspace[0]));
	}
	calls.clear();
	type("\r");
	EXPECT_TRUE(calls.empty()) << "an empty line is not handed on";
	EXPECT_EQ(row(cursor().first), "Vornik $");
}

TEST_F(Screen, ANulKeyIsDroppedSoTheLineRunsAsShown)
{
	open_screen(10, 40);
	drop_prompt();
	calls.clear();
	type(std::string("ab\0cd\r", 6));
	EXPECT_EQ(calls, (std::vector<std::string>{"process abcd"}));
}

TEST_F(Screen, AltKeysSwitchAndCycleContexts)
{
	open_screen(10, 40);
	drop_prompt();
	const struct {
		const char *keys;
		std::vector<std::string> calls;
	} cases[] = {
		{"\x1b" "1", {"switch 0"}}, {"\x1b" "9", {"switch 8"}}, {"\x1b" "0", {"switch 9"}},
		{"\x1bs", {"cycle send"}},  {"\x1bS", {"cycle send"}},  {"\x1br", {"cycle recv"}},
		{"\x1bx", {}},		    {"\x1b", {}},
	};
	for (auto &c : cases) {
		calls.clear();
		type(c.keys);
		EXPECT_EQ(calls, c.calls) << c.keys + 1;
		EXPECT_EQ(line(), "");
	}
	sc.send_cycle = 'S'; // an upper-case letter never matches
	calls.clear();
	type("\x1bS");
	EXPECT_TRUE(calls.empty());
}

TEST_F(Screen, CtrlQLeavesMessageModeAndKeepsTheLine)
{
	open_screen(10, 40);
	cfg.message_mode = 1;
	std::strcpy(to_id, "amy");
	drop_prompt();
	type("abc\x11" "d");
	EXPECT_EQ(cfg.message_mode, 0);
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"amy << abc", "Vornik $"}));
	type("");
	type("\r");
	EXPECT_EQ(calls, (std::vector<std::string>{"process abcd"}));
}

TEST_F(Screen, TabAddsFourBlanksToAMessageWithinTheLimit)
{
	open_screen(8, 40);
	cfg.message_mode = 1;
	std::strcpy(to_id, "amy");
	drop_prompt();
	type("a\t");
	EXPECT_EQ(line(), "a    ");
	type(std::string(4088, 'b'));
	ASSERT_EQ(ix, 4093);
	type("\t");
	EXPECT_EQ(ix, 4095);
	EXPECT_EQ(std::string(mbuf + 4093, 2), "  ");
}

TEST_F(Screen, KeysWithoutABindingAddTheirLowByteShownVisibly)
{
	open_screen(10, 40);
	drop_prompt();
	type("\x1bOD"); // Left: KEY_LEFT, whose low byte is Ctrl-D
	EXPECT_EQ(line(), "\x04");
	EXPECT_EQ(row(0), "Vornik $^D");
	type(kBackspace);
	EXPECT_EQ(row(0), "Vornik $");
}

TEST_F(Screen, CtrlCLogsOutAndStopsReading)
{
	open_screen(10, 40);
	drop_prompt();
	cfg.poll_loop = 0; // what the logout does
	type("\x03" "abc");
	EXPECT_EQ(calls, (std::vector<std::string>{"logout"}));
	EXPECT_EQ(line(), "");
}

TEST_F(Screen, PrintAttrWritesTextsLongerThanTheScreen)
{
	open_screen(5, 20);
	std::string text;
	for (int i = 0; i < 400; ++i)
		text += "row " + std::to_string(i) + "\n";
	text += "end";
	print_attr(ATTR_OTHER, "%s", text.c_str());
	EXPECT_EQ(rows(0, 4), (std::vector<std::string>{"row 396", "row 397", "row 398", "row 399", "end"}));
	EXPECT_EQ(mvwinch(stdscr, 4, 0) & (A_BOLD | A_COLOR), static_cast<chtype>(A_BOLD | COLOR_PAIR(2)));
	wmove(stdscr, 4, 3);
	print_attr(ATTR_NORMAL, "!");
	EXPECT_EQ(mvwinch(stdscr, 4, 3) & (A_BOLD | A_COLOR), 0u) << "the attribute is off after the text";
}

TEST(Visible, ControlCharactersAreSpelledOut)
{
	std::setlocale(LC_ALL, "C.UTF-8");
	const struct {
		const char *in, *out;
	} cases[] = {
		{"plain text", "plain text"},
		{"a\x1b[2Jb", "a^[[2Jb"},
		{"bell\x07", "bell^G"},
		{"del\x7f", "del^?"},
		{"csi \xc2\x9b" "31m", "csi \\x9b31m"},
		{"lone \x9b", "lone \\x9b"},
		{"lines\nand\ttabs", "lines\nand\ttabs"},
		{"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
		{"cr\rover", "cr^Mover"},
	};
	for (auto &c : cases) {
		char *buf = nullptr;
		size_t len = 0;
		FILE *f = open_memstream(&buf, &len);
		write_visible(f, c.in);
		std::fclose(f);
		EXPECT_EQ(std::string(buf, len), c.out) << c.in;
		std::free(buf);
	}
}

} // namespace
