// The command interpreter: splitting, the choice of command, its arguments, usage messages and texts.
#include "pager.h"
#include "vkcontext.h"
#include "history_reset.h"
#include "vkhistory.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <curses.h>

// Everything the interpreter hands work to records the call here.
namespace {
// Feeds lines to the command interpreter and checks which functions it calls, with what arguments
// and in what order. The functions it hands work to are defined here as recorders that append one
// string per call to a shared list. Tests compare the whole list, so an extra, missing or
// reordered call fails too. The fixture resets the history, the settings and the list before each
// test, and its run helper clears the list again so that a result belongs to one line.
std::vector<std::string> calls;
void record(const std::string &what) { calls.push_back(what); }
// The quotes keep an empty argument apart from a null one: a bare "auto" passes "" while a bare
// "ls" passes null.
std::string arg(const char *s) { return s ? "\"" + std::string(s) + "\"" : "null"; }
} // namespace

// Formats the text before recording it, so expectations hold the final words and not the format.
// Text beyond 8,191 characters would be cut.
void print_attr(vornik_attr attr, const char *fmt, ...)
{
	char buf[8192];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	record("print " + std::to_string(attr) + " " + buf);
}
// Each row as attribute, "+" when it may wait, and its text between bars.
void page_rows(const std::vector<page_row> &rows)
{
	std::string what = "page";
	for (const page_row &r : rows)
		what += " " + std::to_string(r.attr) + (r.waits ? "+" : "-") + "|" + r.text + "|";
	record(what);
}
// C linkage is needed here and for werase, so that the names match the curses functions the
// interpreter calls.
extern "C" int beep(void)
{
	record("beep");
	return 0;
}
extern "C" int werase(WINDOW *)
{
	record("werase");
	return 0;
}
// Starts out null, which does no harm because the werase above ignores its argument.
WINDOW *stdscr;

void send_msg(char *msg) { record("send_msg " + arg(msg)); }
void vornik_message_id(char *who) { record("message_id " + arg(who)); }
void vornik_message_index(char *to_who) { record("message_index " + arg(to_who)); }
// to_string promotes the char to int, so the flag is recorded as the digit 0 or 1 and not as a raw
// control character.
void vornik_message_group(int group, char *msg, char spam)
{
	record("message_group " + std::to_string(group) + " " + arg(msg) + " " + std::to_string(spam));
}
void vornik_set_autoreply(char *msg) { record("set_autoreply " + arg(msg)); }
void vornik_listonline_buddies(char *group) { record("listonline " + arg(group)); }
void vornik_listall_buddies(char *group) { record("listall " + arg(group)); }
void vornik_list_groups() { record("list_groups"); }
void vornik_add_buddy(char *bud) { record("add_buddy " + arg(bud)); }
void vornik_remove_buddy(char *bud) { record("remove_buddy " + arg(bud)); }
void vornik_show_context() { record("show_context"); }
void vornik_remove_context(char *id) { record("remove_context " + arg(id)); }
void vornik_clear() { record("clear"); }
void ctrl_z_handler() { record("shell"); }
void yahoo_logout() { record("logout"); }

namespace {

// Must stay ahead of the usage strings below, which are built from it: constants in one file are
// initialised from top to bottom.
const std::string kUsage = "print " + std::to_string(ATTR_USAGE) + " ";
const std::string kTalkUsage = kUsage + "Usage : talk <yahoo_id> | -i <index>\n";
const std::string kLsUsage = kUsage + "Usage : ls [([-l] [<group_index] | -g)]\n";
const std::string kWallUsage = kUsage + "Usage : wall <group index> [-s] message\n";

std::string not_found(const std::string &what)
{
	return "print " + std::to_string(ATTR_OTHER) + " \nVornik: " + what + ": command not found. type info for help\n\n";
}

class Interpreter : public ::testing::Test {
protected:
	// Clearing cfg also turns message mode off, so a test starts in command mode unless it sets
	// the mode itself. One test calls this by hand between its rows.
	void SetUp() override
	{
		reset_history();
		cfg = {};
		calls.clear();
	}

	// Works on a writable copy, because process_commands takes a char pointer. The list is
	// returned by value and so survives the next run; the history is not cleared here and grows
	// from run to run.
	static std::vector<std::string> run(const std::string &line)
	{
		calls.clear();
		std::string buf = line;
		process_commands(buf.data());
		return calls;
	}
	// Reads the slots below curindex as oldest first, which relies on the reset in SetUp having
	// emptied the history.
	static std::vector<std::string> stored()
	{
		std::vector<std::string> lines;
		for (int i = 0; i < curindex; ++i)
			lines.push_back(hbufs[i].cmd);
		return lines;
	}
};

// An empty call list is an expectation too: the line must reach no recorder, not even for a usage
// message.
struct dispatch_case {
	const char *line;
	std::vector<std::string> calls;
};

TEST_F(Interpreter, LinesGoToTheirCommandWithTheirArguments)
{
	// "talk" beeps before its arguments are checked, so its usage rows start with a beep as well.
	// For "wall" the message is its first word, one blank, then the rest after one separator: in
	// "hello, tab, there, tab, you" the first tab becomes a blank and the second stays. After "-s"
	// the message is the rest of the line as it stands, so a second blank survives as " lead", and
	// an empty rest gives the usage text.
	const dispatch_case cases[] = {
		// the first word in any letter case; separators before it are skipped
		{"ls", {"listonline null"}},
		{"LS", {"listonline null"}},
		{" \t ls", {"listonline null"}},
		{"ls 2", {"listonline \"2\""}},
		{"ls 2 3", {"listonline \"2\""}},
		// option words are exact
		{"ls -L", {"listonline \"-L\""}},
		{"ls -l", {"listall null"}},
		{"ls\t-l\t\t4 x", {"listall \"4\""}},
		{"ls -g", {"list_groups"}},
		{"ls -g 1", {kLsUsage}},
		{"ls -G", {"listonline \"-G\""}},
		{"talk", {"beep", kTalkUsage}},
		{"talk   ", {"beep", kTalkUsage}},
		{"talk bob", {"beep", "message_id \"bob\""}},
		{"Talk BoB extra", {"beep", "message_id \"BoB\""}},
		{"talk -i", {"beep", kTalkUsage}},
		{"talk -i 1.2", {"beep", "message_index \"1.2\""}},
		{"talk -I", {"beep", "message_id \"-I\""}},
		{"touch", {kUsage + "Usage : touch <yahoo_id>\n"}},
		{"touch amy", {"add_buddy \"amy\""}},
		{"rm", {kUsage + "Usage : rm <yahoo_id>\n"}},
		{"rm  amy  bob", {"remove_buddy \"amy\""}},
		// the rest of the line: after the word and one separator, unchanged
		{"status", {}},
		{"auto", {"set_autoreply \"\""}},
		{"auto back soon", {"set_autoreply \"back soon\""}},
		{"auto  two blanks", {"set_autoreply \" two blanks\""}},
		{"  auto\tafter a tab ", {"set_autoreply \"after a tab \""}},
		{"reap", {"remove_context \"\""}},
		{"reap bob", {"remove_context \"bob\""}},
		{"ps", {"show_context"}},
		{"cls", {"clear"}},
		{"bash", {"shell"}},
		{"SH", {"shell"}},
		{"exit", {"logout"}},
		{"exit now", {"logout"}},
		{"secure", {"print 0 Secure chat feature disabled. Please re-compile\n"}},
		// wall: group number by atoi, the message from its first word on
		{"wall", {kWallUsage}},
		{"wall 2", {kWallUsage}},
		{"wall 2 hello", {"message_group 2 \"hello\" 0"}},
		{"wall 2 hello  there", {"message_group 2 \"hello  there\" 0"}},
		{"wall 2 hello\tthere\tyou", {"message_group 2 \"hello there\tyou\" 0"}},
		{"wall  3\t\tmsg", {"message_group 3 \"msg\" 0"}},
		{"wall x hi", {"message_group 0 \"hi\" 0"}},
		{"wall -4x hi", {"message_group -4 \"hi\" 0"}},
		{"wall 1 -s", {kWallUsage}},
		{"wall 1 -s ", {kWallUsage}},
		{"wall 1 -s all of you", {"message_group 1 \"all of you\" 1"}},
		{"wall 1 -s  lead", {"message_group 1 \" lead\" 1"}},
		{"wall 1 -S up", {"message_group 1 \"-S up\" 0"}},
		// no command: named with the separators before it
		{"lsx", {not_found("lsx")}},
		{"  foo bar", {not_found("  foo")}},
		{"!ls", {not_found("!ls")}},
		{"s", {not_found("s")}},
		{" ", {}},
		{"\t\t", {}},
	};
	// EXPECT lets the remaining rows run after a mismatch, and the brackets make blanks at either
	// end of the line visible.
	for (const dispatch_case &c : cases)
		EXPECT_EQ(run(c.line), c.calls) << "line [" << c.line << "]";
}

TEST_F(Interpreter, CommandWordsAreTriedInTheirOrder)
{
	const std::pair<const char *, const char *> cases[] = {
		{"secure", "secure"}, {"REAP", "reap"}, {"bell", "bell"},   {"talk", "talk"},   {"info", "info"},
		{"exit", "exit"},     {"avail", "avail"}, {"Invis", "invis"}, {"state", "state"}, {"bash", "bash"},
		{"sh", "sh"},         {"ps", "ps"},       {"status", "status"}, {"auto", "auto"}, {"cls", "cls"},
		{"ls", "ls"},         {"wall", "wall"},   {"touch", "touch"}, {"rm", "rm"},
	};
	for (auto [word, found] : cases) {
		// The result is the command's own lower-case spelling, not the word as typed: "REAP" gives
		// "reap".
		const char *w = find_command(word);
		ASSERT_NE(w, nullptr) << word;
		EXPECT_STREQ(w, found);
	}
	// Words match only as a whole, so "stat" and "statuses" both miss "state" and "status". "qq"
	// and a leading "!" have a meaning in message mode only and are no command words.
	for (const char *word : {"", "s", "stat", "statuses", "l", "-l", "qq", "!ls", "help"})
		EXPECT_EQ(find_command(word), nullptr) << word;
}

TEST_F(Interpreter, SplitKeepsTheLeadingSeparatorsInTheHead)
{
	struct {
		// Head and tail joined give the line back, and word is the head without its leading
		// separators. A line of blanks is all head, with an empty word.
		const char *line, *head, *word, *tail;
	} cases[] = {
		{"ls -l 2", "ls", "ls", " -l 2"},
		{" \tfoo  bar", " \tfoo", "foo", "  bar"},
		{"word", "word", "word", ""},
		{"   ", "   ", "", ""},
		{"", "", "", ""},
		{"a\tb", "a", "a", "\tb"},
	};
	for (auto &c : cases) {
		command_words w = split_command(c.line);
		EXPECT_EQ(w.head, c.head) << c.line;
		EXPECT_EQ(w.word, c.word) << c.line;
		EXPECT_EQ(w.tail, c.tail) << c.line;
	}
}

TEST_F(Interpreter, EveryCommandLineIsStoredAsTyped)
{
	for (const char *line : {"ls", "  bogus  x", "   ", "wall 1 -s"})
		run(line);
	// Unknown commands, blank lines and lines that only earn a usage message are stored like the
	// others.
	EXPECT_EQ(stored(), (std::vector<std::string>{"ls", "  bogus  x", "   ", "wall 1 -s"}));
}

TEST_F(Interpreter, MessageModeSendsLinesAndEscapesCommands)
{
	struct {
		const char *line;
		std::vector<std::string> calls;
		// Only a line that starts with "qq", in either case, ends the mode. "!qq" is run as a
		// command, is not found and leaves the mode on; "!!ls" loses just one "!".
		bool mode_after;
	} cases[] = {
		{"hello there", {"send_msg \"hello there\""}, true},
		{" ls", {"send_msg \" ls\""}, true},
		{"q", {"send_msg \"q\""}, true},
		{"qq", {}, false},
		{"QQ", {}, false},
		{"qQ and more", {}, false},
		{"!ls -l", {"listall null"}, true},
		{"!", {}, true},
		{"!qq", {not_found("qq")}, true},
		{"!!ls", {not_found("!ls")}, true},
	};
	for (auto &c : cases) {
		// Message mode has to be set after this call, because SetUp clears it with the rest of
		// cfg.
		SetUp();
		cfg.message_mode = 1;
		EXPECT_EQ(run(c.line), c.calls) << c.line;
		EXPECT_EQ(cfg.message_mode != 0, c.mode_after) << c.line;
	}

	// Only the escaped command lines reach the history, without their "!".
	SetUp();
	cfg.message_mode = 1;
	for (const char *line : {"hi", "!ps", "there", "!", "qq"})
		run(line);
	// The lone "!" leaves an empty entry, while "hi", "there" and "qq" leave none.
	EXPECT_EQ(stored(), (std::vector<std::string>{"ps", ""}));
}

TEST_F(Interpreter, BellTogglesAndSaysWhich)
{
	cfg.notice = 1;
	EXPECT_EQ(run("bell"), (std::vector<std::string>{"print 0 Notification disabled\n"}));
	EXPECT_EQ(cfg.notice, 0);
	EXPECT_EQ(run("BELL extra"), (std::vector<std::string>{"print 0 Notification enabled\n"}));
	EXPECT_EQ(cfg.notice, 1);
}

TEST_F(Interpreter, InfoErasesAndPagesTheHelpInBold)
{
	// Selects the paged form; with the 0 that SetUp leaves, the help goes to standard output, as
	// the next test shows.
	cfg.connected = 1;
	std::string paged = "page";
	// Builds the expected record row by row, cutting at each newline. The help begins with a
	// newline, so its first row is empty and reads "+||" after the attribute. The condition sets
	// nl before the body or the step reads it.
	for (size_t b = 0, nl; (nl = std::string_view(help_string).find('\n', b)) != std::string_view::npos; b = nl + 1)
		paged += " " + std::to_string(ATTR_OTHER) + "+|" + std::string(help_string + b, nl - b) + "|";
	EXPECT_EQ(run("info"), (std::vector<std::string>{"werase", paged}));
}

TEST_F(Interpreter, HelpBeforeLoginGoesToStandardOutput)
{
	testing::internal::CaptureStdout();
	vornik_display_help();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), help_string);
	EXPECT_TRUE(calls.empty());
}

TEST_F(Interpreter, HelpTextIsTheFixedText)
{
	const std::string stars(74, '*');
	std::string expect = "\n" + stars + "\n" + std::string(31, ' ') + "VORNIK 1.1 \t\t\t" + std::string(7, ' ') +
			     "\n" + stars + "\nCommands\n--------\n";
	const char *rows[][3] = {
		{"ls", "List Buddies", "Displays indexed list of online buddies"},
		{"ls -l", "Get Buddies", "Lists all buddies (online & offline )"},
		{"talk", "Message Buddy", "Initiates a message to buddy "},
		{"talk -i", "Message Index", "Initiates a message index (index in ls list)"},
		{"exit", "Logout", "Logs off yahoo"},
		{"bell", "Notification", "Enable/Disable message arrival notification"},
		{"avail", "Set avail", "Sets status to AVAILABLE"},
		{"invis", "Set invis", "Sets status to INVISIBLE"},
		{"status", "Status Message", "Sets a status message"},
		{"state", "Show State", "Shows current yahoo status"},
		{"bash,sh", "Run shell", "Switchs to shell, typing exit brings back to vornik"},
		{"ps", "Show contexts", "Shows list of chat contexts (a.k.a tabs"},
		{"cls", "Clears Screen", "Clear screen"},
		{"touch", "Add a buddy", "Adds a buddy to group vornik_grp"},
		{"rm", "Remove buddy", "Removes named buddy from friend list"},
		{"auto", "Auto reply", "Set a auto-reply message"},
		{"info", "Help", "Displays this help"},
		{"secure", "Secure", "Enable secure chat (experimental)"},
		{"reap <id>", "Reap context", "Removes a context identified by id"},
	};
	// A description that would pass the 80th column goes on in its own column, 37 columns in.
	for (auto &r : rows) {
		std::string a = r[0], b = r[1], c = r[2];
		// The name column is 13 wide, ": " takes 2 and the title 22, which makes the 37 used
		// below. The differences are unsigned, so a longer name or title would wrap to a huge
		// count instead of going negative.
		expect += a + std::string(13 - a.size(), ' ') + ": " + b + std::string(22 - b.size(), ' ');
		// A description of up to 43 characters fits, as the 43 of the "bell" row do. The 44 of
		// "talk -i" do not: the last blank at or before index 43 is at 38, so "list)" moves to the
		// next line.
		size_t cut = 37 + c.size() > 80 ? c.rfind(' ', 80 - 37) : std::string::npos;
		if (cut != std::string::npos)
			c = c.substr(0, cut) + "\n" + std::string(37, ' ') + c.substr(cut + 1);
		expect += c + "\n";
	}
	expect += stars + "\n";
	EXPECT_EQ(std::string(help_string), expect);
}

TEST_F(Interpreter, TheLineIsCopiedBeforeTheCommandRuns)
{
	// The editor's buffer is handed over; what a command does to it must not change the arguments.
	std::string buf = "wall 1 -s hi all";
	// Called directly and not through run, since the buffer has to outlive the call to be
	// overwritten afterwards.
	process_commands(buf.data());
	// The length is unchanged, so the bytes are overwritten in place and a history entry still
	// pointing into the buffer would now read as x's.
	buf.assign(buf.size(), 'x');
	EXPECT_EQ(calls, (std::vector<std::string>{"message_group 1 \"hi all\" 1"}));
	EXPECT_EQ(stored(), (std::vector<std::string>{"wall 1 -s hi all"}));
}

} // namespace
