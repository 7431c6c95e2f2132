// The presence labels: every state the table knows, and the values it does not.
#include <gtest/gtest.h>

#include <string>

#include "vornik.h"

namespace {
struct Case {
	int state;
	const char *label;
};

const Case kCases[] = {
	{YAHOO_STATUS_AVAILABLE, "AVAILABLE"},
	{YAHOO_STATUS_BRB, "BRB"},
	{YAHOO_STATUS_BUSY, "BUSY"},
	{YAHOO_STATUS_NOTATHOME, "NOT HOME"},
	{YAHOO_STATUS_NOTATDESK, "NOT AT DESK"},
	{YAHOO_STATUS_NOTINOFFICE, "NOT IN OFFICE"},
	{YAHOO_STATUS_ONPHONE, "ON PHONE"},
	{YAHOO_STATUS_ONVACATION, "ON VACATION"},
	{YAHOO_STATUS_OUTTOLUNCH, "OUT TO LUNCH"},
	{YAHOO_STATUS_STEPPEDOUT, "STEPPED OUT"},
	{YAHOO_STATUS_INVISIBLE, "INVISIBLE"},
	{YAHOO_STATUS_IDLE, "IDLE"},
	{YAHOO_STATUS_OFFLINE, "OFFLINE"},
	{YAHOO_STATUS_CUSTOM, "[CUSTOM]"},
	{YAHOO_STATUS_NOTIFY, "NOTIFY"},
	// No entry: the two other library values, the gaps and numbers past the table.
	{YAHOO_STATUS_WEBLOGIN, "Unknown"},
	{YAHOO_STATUS_DISCONNECTED, "Unknown"},
	{10, "Unknown"},
	{11, "Unknown"},
	{1000, "Unknown"},
};

TEST(Labels, EveryStateAndTheUnknown)
{
	for (const auto &c : kCases) {
		SCOPED_TRACE(c.state);
		EXPECT_EQ(std::string(yahoo_status_code(static_cast<yahoo_status>(c.state))), c.label);
	}
}

TEST(Labels, TableEndsWithOneUnlabelledEntry)
{
	// The scan stops at the end entry, so its id 0 never shadows AVAILABLE.
	EXPECT_EQ(yahoo_status_codes[15].label, nullptr);
	EXPECT_EQ(yahoo_status_codes[15].id, 0);
	for (int i = 0; i < 15; ++i)
		EXPECT_NE(yahoo_status_codes[i].label, nullptr) << i;
}
} // namespace
