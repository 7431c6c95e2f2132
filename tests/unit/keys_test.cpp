// The keys on a real curses screen: bytes put together into keys, and what each key of the table does.
#include "keys.h"
#include "screen_fixture.h"
#include "vkhistory.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <curses.h>

namespace {

// Each row sends its bytes and reads until nothing is left, then compares the whole list, so an
// extra key fails as surely as a lost one.
TEST_F(Screen, BytesBecomeKeysWithAltAsAModifier)
{
	open_screen(10, 40);
	using K = Key;
	// Literals such as "\x1b" "1" are split because a hex escape takes in every hex digit behind
	// it: "\x1b1" would be one oversized escape, not Escape and a 1.
	const struct {
		const char *bytes;
		std::vector<Key> keys;
	} cases[] = {
		{"a\xc3\xa9", {{K::character, 'a'}, {K::character, 0xe9}}},
		{"\x1b" "1", {{K::character, '1', true}}},
		{"\x1b", {{K::character, 27}}},
		{"\x1b\r", {{K::character, 10, true}}},
		{"\x1bOA", {{K::code, KEY_UP}}},
		{"\x1b\x1bOA", {{K::code, KEY_UP, true}}},
		// a byte that starts no character loses none of the keys after it
		{"\xff" "a", {{K::stray, 0xff}, {K::character, 'a'}}},
		{"\xc3" "a", {{K::stray, 0xc3}, {K::character, 'a'}}},
		{"\xe4\xb8\x1bOB", {{K::stray, 0xe4}, {K::stray, 0xb8}, {K::code, KEY_DOWN}}},
	};
	for (auto &c : cases) {
		send(c.bytes);
		std::vector<Key> got;
		// K::none means the input has run dry, so the next row starts with no bytes left over from
		// this one.
		for (Key k = read_key(); k.kind != K::none; k = read_key())
			got.push_back(k);
		EXPECT_EQ(got, c.keys) << c.bytes;
	}
}

TEST_F(Screen, AllDeleteKeysRemoveOneCharacter)
{
	open_screen(10, 40);
	drop_prompt();
	// Ctrl-H, Ctrl-_, DEL, and the Backspace and Delete keys of the terminal.
	for (const char *key : {"\x08", "\x1f", "\x7f", "\x1b[3~"}) {
		// Of "ab" the key under test must leave "a". The plain Backspace then empties the line, so
		// each round starts from the bare prompt.
		type("ab");
		type(key);
		EXPECT_EQ(line(), "a") << key;
		type(kBackspace);
		EXPECT_EQ(row(0), "Vornik $") << key;
	}
}

TEST_F(Screen, UpRecallsOnlyOutsideMessageModeAndDownDoesNothing)
{
	open_screen(6, 40);
	// The history needs an entry first, or Up would have nothing to recall and the last checks
	// would prove nothing.
	remember("ls -l");
	drop_prompt();
	type("ab\x1bOB"); // Down
	EXPECT_EQ(line(), "ab");
	// The same Up is sent in both modes. Only the mode differs, so the untouched "ab" here and the
	// recalled line below are down to it alone. The recall replaces "ab" and does not add to it.
	cfg.message_mode = 1;
	type("\x1bOA");
	EXPECT_EQ(line(), "ab");
	cfg.message_mode = 0;
	type("\x1bOA");
	EXPECT_EQ(line(), "ls -l");
	EXPECT_EQ(row(0), "Vornik $ls -l");
}

TEST_F(Screen, EnterAndAltEnterHandTheLineOn)
{
	open_screen(10, 40);
	drop_prompt();
	for (const char *finish : {"\r", "\x1b\r"}) {
		calls.clear();
		// A value that Enter must overwrite: the check below expects the recall position back at
		// the newest entry, curindex - 1.
		curiter = 7;
		type(std::string("ls -l") + finish + "ps");
		// Adding 0 turns the character into an int, so a failure prints 13 or 27 and not a raw
		// control character.
		EXPECT_EQ(calls, (std::vector<std::string>{"process ls -l"})) << "finished by " << finish[0] + 0;
		EXPECT_EQ(curiter, curindex - 1);
		// Sends no new bytes, but lets the "ps" that came in behind the Enter be read before the
		// line is checked.
		type("");
		EXPECT_EQ(line(), "ps");
		// Two Backspaces take "ps" away again, so the second way of finishing starts on an empty
		// line.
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
	// The length is given because a string built from the bare literal would end at the NUL. The
	// six bytes are a, b, NUL, c, d and Enter.
	type(std::string("ab\0cd\r", 6));
	EXPECT_EQ(calls, (std::vector<std::string>{"process abcd"}));
}

TEST_F(Screen, AltKeysSwitchAndCycleContexts)
{
	open_screen(10, 40);
	drop_prompt();
	// Digits count from one and contexts from zero, so Alt-1 gives 0 and Alt-9 gives 8, while
	// Alt-0 comes last with 9. Alt-x and a lone Escape must call nothing.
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
		// A key that is unbound or already acted on must not leave its letter in the line.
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
	talking_to("amy");
	// The "d" stands apart because \x11d would be read as one escape. It is typed after the mode
	// change, and the next rows do not show it yet.
	type("abc\x11" "d");
	EXPECT_EQ(cfg.message_mode, 0);
	EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"amy << abc", "Vornik $abc"}));
	// Lets the waiting "d" be read, so that the Enter below runs "abcd" and shows that typing goes
	// on in the kept line.
	type("");
	type("\r");
	EXPECT_EQ(calls, (std::vector<std::string>{"process abcd"}));
}

TEST_F(Screen, TabAddsFourBlanksToAMessageWithinTheLimit)
{
	open_screen(8, 40);
	talking_to("amy");
	type("a\t");
	EXPECT_EQ(line(), "a    ");
	// One letter, four blanks and 4088 more letters make 4093, which leaves room for two of the
	// next Tab's four blanks before the limit of 4095.
	type(std::string(4088, 'b'));
	ASSERT_EQ(ix, 4093);
	type("\t");
	EXPECT_EQ(ix, 4095);
	EXPECT_EQ(std::string(mbuf + 4093, 2), "  ");
}

TEST_F(Screen, KeyCodesWithoutABindingAddNothingAndControlCharactersShowVisibly)
{
	open_screen(10, 40);
	drop_prompt();
	type("a\x1bOQ\x1b[15~\x1b[2~\x1b\x1bOQ" "b"); // F2, F5, Insert, Alt-F2
	EXPECT_EQ(line(), "ab");
	type("\x02");
	// The line keeps the raw byte while the screen shows it as ^B. One Backspace must therefore
	// remove one byte from the line but two cells from the row.
	EXPECT_EQ(line(), "ab\x02");
	EXPECT_EQ(row(0), "Vornik $ab^B");
	type(kBackspace);
	EXPECT_EQ(row(0), "Vornik $ab");
}

TEST_F(Screen, AByteInsertedBeforeAnotherMayJoinItIntoOneCharacter)
{
	open_screen(10, 40);
	drop_prompt();
	// A lone continuation byte, Home, and a lead byte that is cut short by the "a" behind it.
	type("\xa9\x1bOH\xc3" "a");
	// The lead byte goes in at the start, in front of the continuation byte, and the two become
	// one character. The "a" must land behind that whole character, not between its bytes.
	EXPECT_EQ(line(), "\xc3\xa9" "a");
	EXPECT_EQ(row(0), "Vornik $\xc3\xa9" "a");
	// Eight columns of prompt, one for the joined character and one for the "a" make column 10.
	EXPECT_EQ(cursor(), std::make_pair(0, 10));
}

TEST_F(Screen, CtrlCLogsOutAndStopsReading)
{
	open_screen(10, 40);
	drop_prompt();
	// Cleared before the key is typed: Ctrl-C must still be acted on, but the "abc" behind it must
	// not reach the line.
	cfg.poll_loop = 0; // what the logout does
	type("\x03" "abc");
	EXPECT_EQ(calls, (std::vector<std::string>{"logout"}));
	EXPECT_EQ(line(), "");
}

} // namespace
