// Completion of buddy ids after "talk" with Tab, over a table of buddy lists and typed lines.
#include "buddy_fixture.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct completion_case {
	std::vector<list_entry> list;
	std::string line;
	std::string after;
	bool message_mode = false;
};

std::vector<list_entry> one_group(std::initializer_list<const char *> ids)
{
	std::vector<list_entry> l;
	for (const char *id : ids)
		l.push_back({"Friends", id});
	return l;
}

const completion_case kCases[] = {
	{one_group({"bob"}), "talk ", "talk bob"},
	{one_group({"martin", "marta"}), "talk ma", "talk mart"},
	{one_group({"martin", "bob"}), "talk ma", "talk martin"},
	{one_group({"martin", "mary"}), "talk ma", "talk mar"},
	{one_group({"marta", "mavis"}), "talk ma", "talk ma"},
	{one_group({"bob", "bill"}), "talk ", "talk b"},
	{one_group({"martin"}), "talk x", "talk x"},
	{one_group({"martin"}), "talk MA", "talk MArtin"},
	{one_group({"martin"}), "TaLK ma", "TaLK martin"},
	{one_group({"martin"}), "!talk ma", "!talk martin"},
	{one_group({"martin"}), "!talk", "!talk"},
	{one_group({"martin"}), "talk", "talk"},
	{one_group({"martin"}), "talk  ma", "talk  ma"},
	// the character after the command word is skipped whatever it is
	{one_group({"martin", "alex"}), "talkma", "talkmalex"},
	{one_group({"martin"}), "ls ma", "ls ma"},
	{one_group({"martin"}), "walk ma", "walk ma"},
	// the added characters take the case of the id followed last
	{one_group({"Martin", "marta"}), "talk ma", "talk mart"},
	{one_group({"marta", "MARTIN"}), "talk ma", "talk maRT"},
	// growth runs out: one id is the beginning of the other, whichever of them the walk meets last
	{one_group({"alex", "al"}), "talk al", "talk al"},
	{one_group({"alex", "al"}), "talk a", "talk al"},
	{one_group({"al", "alex"}), "talk a", "talk al"},
	{one_group({"al", "alex", "alexis"}), "talk a", "talk al"},
	{one_group({"alexis", "alex"}), "talk a", "talk alex"},
	// a buddy in two groups is counted twice and still completes whole
	{{{"A", "bob"}, {"B", "bob"}}, "talk b", "talk bob"},
	{{{"A", "bob"}, {"B", "bob"}}, "talk bob", "talk bob"},
	{{{"A", "bob"}, {"B", "bobby"}, {"C", "bob"}}, "talk b", "talk bob"},
	{{{"A", "x"}, {"B", "bob"}, {"A", "bill"}}, "talk b", "talk b"},
	// Tab itself in message mode: blanks on a chat line, completion on a "!" line
	{one_group({"martin"}), "talk ma", "talk ma    ", true},
	{one_group({"martin"}), "!talk ma", "!talk martin", true},
	{one_group({"martin"}), "", "    ", true},
	{one_group({"martin"}), "", "", false},
	// no list yet
	{{}, "talk b", "talk b"},
};

class Completion : public ::testing::TestWithParam<completion_case> {
protected:
	void SetUp() override
	{
		open_screen();
		cfg = {};
	}
	void TearDown() override
	{
		forget_list();
		close_screen();
		cfg = {};
		ix = 0;
	}
};

TEST_P(Completion, TabOnTheLine)
{
	const completion_case &c = GetParam();
	deliver_list(c.list);
	cfg.message_mode = c.message_mode;
	std::memcpy(mbuf, c.line.data(), c.line.size());
	ix = static_cast<int>(c.line.size());
	tab_handler();
	EXPECT_EQ(std::string(mbuf, ix), c.after) << "line \"" << c.line << "\"";
	// The added characters are on the screen as well.
	std::string added = c.after.substr(c.line.size());
	added.erase(added.find_last_not_of(' ') + 1);
	EXPECT_EQ(screen_row(0), added);
}

INSTANTIATE_TEST_SUITE_P(Buddies, Completion, ::testing::ValuesIn(kCases));

TEST(CompletionLimits, TypedPrefixLongerThanAnyIdMatchesNothing)
{
	open_screen();
	std::string id(254, 'a');
	deliver_list({{"A", id}});
	std::string line = "talk " + id + "a";
	std::memcpy(mbuf, line.data(), line.size());
	ix = static_cast<int>(line.size());
	tab_handler();
	EXPECT_EQ(std::string(mbuf, ix), line);
	line = "talk " + id.substr(0, 200);
	std::memcpy(mbuf, line.data(), line.size());
	ix = static_cast<int>(line.size());
	tab_handler();
	EXPECT_EQ(std::string(mbuf, ix), "talk " + id);
	forget_list();
	close_screen();
	ix = 0;
}

} // namespace
