// Ids, group names, case folding and log-safe text.
#include <gtest/gtest.h>

#include "names.h"

using namespace ymsgd;

// Pins down the text rules for names: what may be an id or a group, how names are folded for
// comparison, and how text is escaped or cut. Groups are looser than ids, taking spaces, non-ASCII
// bytes and even NUL, but both refuse colons, commas and line breaks.
TEST(Names, IdsAndGroups)
{
	struct Case {
		std::string text;
		bool id, group;
	} cases[] = {
		{"alice", true, true},
		{"A.b_c-9", true, true},
		{std::string(64, 'x'), true, true},
		{std::string(65, 'x'), false, false},
		{"", false, false},
		{"with space", false, true},
		{"Ünïcode", false, true},
		{"a:b", false, false},
		{"a,b", false, false},
		{"a\nb", false, false},
		{"a\rb", false, false},
		{std::string("a\0b", 3), false, true},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(valid_id(c.text), c.id) << c.text;
		EXPECT_EQ(valid_group(c.text), c.group) << c.text;
	}
}

TEST(Names, LowerFoldsOnlyAscii)
{
	EXPECT_EQ(lower("AliCE.Z_9"), "alice.z_9");
	// The two bytes of Ä pass unchanged. The literal is split because b is a hex digit and would
	// be read into the \x84 escape.
	EXPECT_EQ(lower("ÄB"), "\xc3\x84" "b");
	char buf[8];
	EXPECT_EQ(lower_into("BoB", buf), "bob");
}

TEST(Names, LogSafeEscapesControlBytesAndCuts)
{
	EXPECT_EQ(log_safe("alice"), "alice");
	// The backslash is escaped too, so a literal \x0a in the input can't pass for an escaped
	// newline.
	EXPECT_EQ(log_safe("a\nb\\c\x1b"), "a\\x0ab\\x5cc\\x1b");
	EXPECT_EQ(log_safe("\xff"), "\\xff");
	EXPECT_EQ(log_safe(std::string(100, 'x'), 10), std::string(10, 'x') + "...");
}

TEST(Names, Utf8PrefixNeverSplitsASequence)
{
	struct Case {
		std::string text;
		size_t max;
		std::string want;
	} cases[] = {
		{"short", 10, "short"},
		{"abcdef", 3, "abc"},
		{"a\xc3\xa9z", 2, "a"},           // é would be cut in half
		{"a\xc3\xa9z", 3, "a\xc3\xa9"},
		{"\xf0\x9f\x99\x82!", 3, ""},     // a 4-byte emoji
		{"\xf0\x9f\x99\x82!", 4, "\xf0\x9f\x99\x82"},
		{"a\x80\x80\x80\x80\x80", 5, "a\x80"}, // not UTF-8: cut after at most three steps back
	};
	for (const Case &c : cases)
		EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.text << " " << c.max;
}
