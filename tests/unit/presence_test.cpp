// The presence commands: what reaches the library, the account record and the state label.
#include "vornik.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Runs the presence commands on one account and checks after each the label in st, the status and
// message in the account behind ylad, and the call that went out. The yahoo_set_away defined here
// stands in for the library's and writes each call into sent as text. Steps of a sequence share
// the account, so each starts from what the one before left.
std::vector<std::string> sent;
}

extern "C" void yahoo_set_away(int id, enum yahoo_status state, const char *msg, int away)
{
	// A null message is written without quotes, which keeps it apart from an empty one: 3 0 null 0
	// against 3 99 "" 0.
	sent.push_back(std::to_string(id) + " " + std::to_string(state) + " " + (msg ? "\"" + std::string(msg) + "\"" : "null") +
		       " " + std::to_string(away));
}

namespace {

class Presence : public ::testing::Test {
protected:
	void SetUp() override
	{
		account_ = {};
		account_.id = 3;
		ylad = &account_;
		std::strcpy(st, "INVISIBLE");
		sent.clear();
	}
	void TearDown() override
	{
		// The stored message is released with free, so the client must allocate it to match; it is
		// still null if none was set.
		std::free(account_.msg);
		ylad = nullptr;
	}
	yahoo_local_account account_;
};

struct step {
	const char *command; // "avail", "invis", "other" (change_state(2)), or "status <text>"
	std::string label;
	int status;
	const char *msg; // the stored message afterwards; null for none
	const char *sent; // what reached the library; null for nothing
};

TEST_F(Presence, CommandsInSequence)
{
	const step kSteps[] = {
		{"avail", "AVAILABLE", YAHOO_STATUS_AVAILABLE, nullptr, "3 0 null 0"},
		{"status at lunch", "AVAILABLE", YAHOO_STATUS_CUSTOM, "at lunch", "3 99 \"at lunch\" 0"},
		{"invis", "INVISIBLE", YAHOO_STATUS_INVISIBLE, "at lunch", "3 12 null 0"},
		{"other", "INVISIBLE", YAHOO_STATUS_INVISIBLE, "at lunch", nullptr},
		{"status back", "AVAILABLE", YAHOO_STATUS_CUSTOM, "back", "3 99 \"back\" 0"},
		{"status ", "AVAILABLE", YAHOO_STATUS_CUSTOM, "", "3 99 \"\" 0"},
		{"avail", "AVAILABLE", YAHOO_STATUS_AVAILABLE, "", "3 0 null 0"},
	};
	for (const step &s : kSteps) {
		sent.clear();
		std::string c = s.command;
		if (c == "avail")
			vornik_change_state(1);
		else if (c == "invis")
			vornik_change_state(0);
		else if (c == "other")
			vornik_change_state(2);
		else {
			// Seven is the length of "status " with its blank, so "status " alone passes an empty
			// text, which replaces the stored message.
			std::string text = c.substr(7);
			vornik_set_statemsg(text.data());
		}
		EXPECT_EQ(std::string(st), s.label) << c;
		EXPECT_EQ(ylad->status, s.status) << c;
		EXPECT_EQ(ylad->msg ? std::string(ylad->msg) : "(none)", s.msg ? s.msg : "(none)") << c;
		EXPECT_EQ(sent, s.sent ? std::vector<std::string>{s.sent} : std::vector<std::string>{}) << c;
	}
}

TEST_F(Presence, NullMessageChangesNothing)
{
	vornik_set_statemsg(nullptr);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(ylad->msg, nullptr);
	EXPECT_EQ(std::string(st), "INVISIBLE");
}

} // namespace
