// The command history ring: storing, wrapping after 100 commands and the walk of the Up key.
#include "history_reset.h"
#include "vkhistory.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::vector<std::string> shown; // every line the recall put into the editor, in order
}

void replace_input_line(const char *text) { shown.push_back(text); }

namespace {

class History : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_history();
		shown.clear();
	}

	static void store(const std::string &cmd)
	{
		std::string copy = cmd;
		vornik_addcmdtohist(copy.data());
	}
	// What the line editor does on every Enter.
	static void enter() { curiter = curindex - 1; }
	static std::vector<std::string> up(int times)
	{
		shown.clear();
		for (int i = 0; i < times; ++i)
			vornik_gethist(0);
		return shown;
	}
};

TEST_F(History, UpWalksNewestToOldestThenNewestAgain)
{
	store("first");
	store("second");
	store("third");
	enter();
	EXPECT_EQ(up(4), (std::vector<std::string>{"third", "second", "first", "third"}));
}

TEST_F(History, UpWithNothingStoredLeavesTheLineAlone)
{
	enter();
	EXPECT_TRUE(up(3).empty());
}

TEST_F(History, StoredLinesAreCopiesKeptAsTyped)
{
	std::string line = "  status  away for a bit ";
	vornik_addcmdtohist(line.data());
	line.assign("overwritten");
	store("");
	enter();
	EXPECT_EQ(up(2), (std::vector<std::string>{"", "  status  away for a bit "}));
}

TEST_F(History, ARecalledAndRunCommandComesFirstNextTime)
{
	store("ls");
	store("ps");
	enter();
	ASSERT_EQ(up(2), (std::vector<std::string>{"ps", "ls"}));
	store("ls"); // Enter on the recalled line runs and stores it again
	enter();
	EXPECT_EQ(up(3), (std::vector<std::string>{"ls", "ps", "ls"}));
}

TEST_F(History, WithoutEnterTheWalkGoesOnFromTheStore)
{
	store("a");
	store("b");
	// Storing points the recall at the command just stored, as Enter does.
	EXPECT_EQ(up(3), (std::vector<std::string>{"b", "a", "b"}));
}

// After n commands the ring keeps the last min(n, 100); Up shows them newest first, then the newest again.
TEST_F(History, TheWalkCoversEveryStoredCommandAfterWrapping)
{
	for (int n : {1, 99, 100, 101, 102, 150, 199, 200, 201, 350}) {
		SetUp();
		for (int i = 1; i <= n; ++i)
			store("cmd" + std::to_string(i));
		enter();
		int kept = std::min(n, kHistSlots);
		std::vector<std::string> expect;
		for (int i = n; i > n - kept; --i)
			expect.push_back("cmd" + std::to_string(i));
		expect.push_back("cmd" + std::to_string(n));
		EXPECT_EQ(up(kept + 1), expect) << "after " << n << " commands";

		int used = 0;
		for (const histbuf &h : hbufs)
			used += h.cmd != nullptr;
		EXPECT_EQ(used, kept) << "after " << n << " commands";
	}
}

TEST_F(History, The101stCommandReplacesTheFirst)
{
	for (int i = 1; i <= 101; ++i)
		store("cmd" + std::to_string(i));
	EXPECT_STREQ(hbufs[0].cmd, "cmd101");
	EXPECT_STREQ(hbufs[1].cmd, "cmd2");
	EXPECT_EQ(curindex, 1);
}

TEST_F(History, TheWalkStartsOverAfterEveryEnter)
{
	for (int i = 1; i <= 120; ++i)
		store("cmd" + std::to_string(i));
	enter();
	up(30); // part way into the older slots
	enter();
	EXPECT_EQ(up(2), (std::vector<std::string>{"cmd120", "cmd119"}));
}

} // namespace
