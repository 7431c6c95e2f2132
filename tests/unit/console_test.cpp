// The line view on a real curses screen over a pseudo-terminal: prompt, echo, delete, wrapped rows, resize.
#include "screen_fixture.h"
#include "vkcontext.h"
#include "vkhistory.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <curses.h>

// Types keys into the line editor on a curses screen and compares the rows shown, the stored line
// and the cursor, given as row and column. The functions the editor hands work to are defined here
// and log their calls instead. A test opens a screen of a chosen size first, because its expected
// rows depend on where the text wraps, then drops a prompt, types or resizes, and looks. Expected
// columns start from the 8 cells of "Vornik $", and a wide character takes two.
std::vector<std::string> calls;

void process_commands(char *line) { calls.push_back("process " + std::string(line)); }
void yahoo_logout() { calls.push_back("logout"); }
void vkswitch_context(char index) { calls.push_back(std::string("switch ") + index); }
// Tells the two lists apart by address, so what they hold does not matter.
void vkcycle_context(char **list) { calls.push_back(list == send_cl ? "cycle send" : "cycle recv"); }

namespace {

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
	talking_to("amy");
	type("hi");
	EXPECT_EQ(row(0), "amy << hi");
	EXPECT_EQ(mvwinch(stdscr, 0, 0) & A_COLOR, static_cast<chtype>(COLOR_PAIR(2)));
	// "amy << " is 7 cells: column 6 is the last of the prompt and still coloured, column 7 the
	// first typed character and plain.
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
	// The columns go back by cells, not bytes: 1 for x, 2 for 中, 1 for é. The last step deletes on
	// an empty line and must change nothing.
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

TEST_F(Screen, DeletingBackOverARowBoundaryClearsTheWrappedRow)
{
	open_screen(10, 20);
	drop_prompt();
	type("abcdefghijklmno"); // 8 + 15 cells: 20 on the first row, 3 on the second
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $abcdefghijkl", "mno"}));
	// Each step goes on from the one before. With exactly 20 cells left the cursor waits at the
	// start of the empty second row; the next delete takes it back to the last cell of the first.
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
	// Back to 19, not 20: the cell the wide character could not use is no part of the line, and
	// the "b" typed next fills it.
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
	// The "b" takes the last free byte and the "c" is dropped. The 4,103 cells make 102 full rows
	// of 40 and 23 cells over.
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
	remember("ps");
	drop_prompt();
	type(std::string(100, 'x')); // 108 cells over six rows: the prompt scrolls off the top
	type("\x1bOA");			     // Up
	EXPECT_EQ(line(), "ps");
	// All four rows are compared, because x's of the old line could be left on each of them.
	EXPECT_EQ(rows(0, 3), (std::vector<std::string>{"Vornik $ps", "", "", ""}));
	EXPECT_EQ(cursor(), std::make_pair(0, 10));
}

TEST_F(Screen, NarrowingTheTerminalReflowsPromptAndLine)
{
	open_screen(10, 40);
	printw("some output\n");
	drop_prompt();
	type(std::string(25, 'y')); // 33 cells on one row
	resize(10, 20);
	EXPECT_EQ(COLS, 20);
	// 33 cells split into 20 and 13 at the new width, so 12 y's follow the prompt and 13 wrap; the
	// earlier output keeps its row.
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
	// Row 8 no longer exists on a screen of 5 rows, so the prompt has to end up on the last one.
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

TEST_F(Screen, CtrlLShowsThePromptAndTheLineWithItsEditPoint)
{
	open_screen(10, 40);
	printw("old\n");
	drop_prompt();
	type("abc\x1bOD\x0c"); // Left, then Ctrl-L
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Vornik $abc", ""}));
	// The edit point is 8 + 2, between b and c, and the redraw must keep it there: the x typed
	// next lands before the c.
	EXPECT_EQ(cursor(), std::make_pair(0, 10));
	type("x");
	EXPECT_EQ(line(), "abxc");
	EXPECT_EQ(row(0), "Vornik $abxc");
}

TEST_F(Screen, PrintAttrWritesTextsLongerThanTheScreen)
{
	open_screen(5, 20);
	std::string text;
	for (int i = 0; i < 400; ++i)
		text += "row " + std::to_string(i) + "\n";
	text += "end";
	print_attr(ATTR_OTHER, "%s", text.c_str());
	// The text has 401 rows, so a screen of 5 keeps the last four numbered ones and "end".
	EXPECT_EQ(rows(0, 4), (std::vector<std::string>{"row 396", "row 397", "row 398", "row 399", "end"}));
	EXPECT_EQ(mvwinch(stdscr, 4, 0) & (A_BOLD | A_COLOR), static_cast<chtype>(A_BOLD | COLOR_PAIR(2)));
	// mvwinch has moved the cursor to column 0, so it is put back behind "end" before more is
	// printed.
	wmove(stdscr, 4, 3);
	print_attr(ATTR_NORMAL, "!");
	EXPECT_EQ(mvwinch(stdscr, 4, 3) & (A_BOLD | A_COLOR), 0u) << "the attribute is off after the text";
}

} // namespace
