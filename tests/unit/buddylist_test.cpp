// The buddy list against the library's callbacks: list replacement, presence changes and pop-ups,
// the look-ups, the buddy commands and the list views on a curses screen.
#include "buddy_fixture.h"
#include "vkcontext.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


// Runs the buddy model and its views with the rest of the program replaced by stubs. Tests feed
// lists and status changes in through the library's callbacks, then read the result from the
// buddies list, from the calls the stubs record, or from the curses screen. The model, cfg and the
// stubs' state are globals: the fixtures reset the model and calls, while a test that changes
// next_key, during or poll_loop puts it back itself.
std::vector<std::string> calls;

namespace {
yahoo_local_account account;
SCREEN *scr;
FILE *screen_out;
FILE *screen_in;
} // namespace

void process_commands(char *) {}
void yahoo_logout()
{
	calls.push_back("logout");
	// The paging tests set this flag to 1, and the Ctrl-C test checks that it is still cleared
	// once the view has returned.
	cfg.poll_loop = 0;
}
void incoming_hold() {}
void incoming_release() {}

// The loop's turns during a view's waits: each brings the key in next_key and then runs `during`.
namespace {
int turns;
int next_key = 'k';
void (*during)() = nullptr;
} // namespace
// One turn of the event loop. The key is queued with ungetch before keyboard runs, so a curses
// read finds input although the screen's input is /dev/null. The hook comes last, so a change of
// the model falls between the key and the view's next step.
void event_turn(bool (*keyboard)())
{
	++turns;
	ungetch(next_key);
	keyboard();
	if (during)
		during();
}
bool keyboard_gone() { return false; }
void vkswitch_context(char) {}
void vkcycle_context(char **) {}
void vornik_notification(char *str, int flag) { calls.push_back("notify " + std::to_string(flag) + " " + str); }

extern "C" {
// The library's functions have C linkage, so their replacements need it to be linked in their
// place.
void yahoo_add_buddy(int id, const char *who, const char *group, const char *msg)
{
	calls.push_back("add " + std::to_string(id) + " " + who + " " + group + " " + msg);
}
void yahoo_remove_buddy(int id, const char *who, const char *group)
{
	calls.push_back("remove " + std::to_string(id) + " " + who + " " + group);
}
void yahoo_get_list(int id) { calls.push_back("get_list " + std::to_string(id)); }
void yahoo_refresh(int id) { calls.push_back("refresh " + std::to_string(id)); }
}

void deliver_list(const std::vector<list_entry> &entries)
{
	// Sized once, so the addresses put in the list stay valid. The buddies borrow the strings of
	// entries and last no longer than this call.
	std::vector<yahoo_buddy> items(entries.size());
	YList *list = nullptr;
	// Walks backwards because prepending reverses the order: the first entry is added last and
	// ends up at the head.
	for (size_t i = entries.size(); i-- > 0;) {
		items[i].group = const_cast<char *>(entries[i].group.c_str());
		items[i].id = const_cast<char *>(entries[i].id.c_str());
		list = y_list_prepend(list, &items[i]);
	}
	ext_yahoo_got_buddies(1, list);
	// Frees the links; the buddies themselves belong to items.
	y_list_free(list);
}

void forget_list() { deliver_list({}); }

void open_screen()
{
	// Set before newterm, since curses takes its character handling from the locale.
	std::setlocale(LC_ALL, "C.UTF-8");
	screen_out = std::fopen("/dev/null", "w");
	screen_in = std::fopen("/dev/null", "r");
	scr = newterm("xterm", screen_out, screen_in);
	// A fatal assertion returns from this function alone, which must therefore be void; under
	// SetUp it also keeps the test body from running.
	ASSERT_NE(scr, nullptr);
	set_term(scr);
	// Lets output past the last row scroll, which the long paged views rely on.
	scrollok(stdscr, true);
	start_color();
}

void close_screen()
{
	// endwin may still write to the streams, so they are closed after the screen is ended and
	// deleted.
	endwin();
	delscreen(scr);
	std::fclose(screen_out);
	std::fclose(screen_in);
}

std::string screen_row(int y)
{
	std::string row;
	// mvwinch moves the cursor as it reads. The mask drops colours and attributes and leaves the
	// character.
	for (int x = 0; x < COLS; ++x)
		row += static_cast<char>(mvwinch(stdscr, y, x) & A_CHARTEXT);
	// On a blank row the search gives npos, and npos + 1 is 0, so the whole row is erased to an
	// empty string.
	row.erase(row.find_last_not_of(' ') + 1);
	return row;
}

namespace {

constexpr int kOff = YAHOO_STATUS_OFFLINE;

// A buddy line's text padded to the 40 columns before its label.
std::string pad(std::string text)
{
	// Longer text keeps its length; "| 1.1  | amy" has 12 characters and gets 28 blanks.
	text.resize(std::max<size_t>(text.size(), 40), ' ');
	return text;
}

class BuddyList : public ::testing::Test {
protected:
	void SetUp() override
	{
		account = {};
		// Differs from the id 1 used for the callbacks, so the recorded commands show which of the
		// two was passed on.
		account.id = 7;
		ylad = &account;
		calls.clear();
		forget_list();
	}
	void TearDown() override { forget_list(); }

	// Counts from the head, which is server order. Past the end it gives null, so a test that
	// dereferences the result must have delivered enough entries.
	static yahoo_account *record(size_t n)
	{
		YList *l = buddies;
		while (n-- > 0 && l)
			l = l->next;
		return l ? static_cast<yahoo_account *>(l->data) : nullptr;
	}
	// The text (none) stands both for a record without a message and for no record at all.
	static std::string msg_of(size_t n)
	{
		yahoo_account *ya = record(n);
		return ya && ya->msg ? ya->msg : "(none)";
	}
};

TEST_F(BuddyList, FirstListIsOfflineAndLaterListsKeepStatusButNotMessages)
{
	deliver_list({{"Friends", "amy"}, {"Friends", "bob"}, {"Work", "cid"}});
	for (size_t i = 0; i < 3; ++i)
		EXPECT_EQ(record(i)->status, kOff) << i;

	ext_yahoo_status_changed(1, "amy", YAHOO_STATUS_AVAILABLE, nullptr, 0, 0, 0);
	ext_yahoo_status_changed(1, "bob", YAHOO_STATUS_CUSTOM, "at lunch", 1, 0, 0);
	// The order is changed and dan is new, so a status can carry over by id but not by position.
	// bob keeps CUSTOM and loses his away flag and message.
	deliver_list({{"Work", "cid"}, {"Friends", "bob"}, {"Friends", "amy"}, {"New", "dan"}});
	EXPECT_EQ(record(0)->status, kOff);
	EXPECT_EQ(record(1)->status, YAHOO_STATUS_CUSTOM);
	EXPECT_EQ(record(1)->away, 0);
	EXPECT_EQ(msg_of(1), "(none)");
	EXPECT_EQ(record(2)->status, YAHOO_STATUS_AVAILABLE);
	EXPECT_EQ(record(3)->status, kOff);
	EXPECT_EQ(std::string(find_ingroup(const_cast<char *>("dan"))), "New");
}

TEST_F(BuddyList, EmptyListReleasesEverything)
{
	deliver_list({{"A", "amy"}});
	forget_list();
	EXPECT_EQ(buddies, nullptr);
	EXPECT_EQ(buddygroups, nullptr);
	// With the model empty the change finds no record, so not even the usual ONLINE pop-up may
	// come.
	ext_yahoo_status_changed(1, "amy", YAHOO_STATUS_AVAILABLE, nullptr, 0, 0, 0);
	EXPECT_TRUE(calls.empty());
}

TEST_F(BuddyList, LongIdsAndGroupNamesAreCut)
{
	// Of 300 characters the first 254 remain, and the record's group and the group's own entry are
	// cut alike, so they still match.
	std::string id(300, 'i'), group(300, 'g');
	deliver_list({{group, id}});
	EXPECT_EQ(std::string(record(0)->yahoo_id), id.substr(0, 254));
	EXPECT_EQ(std::string(record(0)->group), group.substr(0, 254));
	EXPECT_EQ(std::string(buddygroups->name), group.substr(0, 254));
}

// A buddy in two groups: the change reaches the record first in server order, the next list takes
// both statuses from the record the ring search meets first.
TEST_F(BuddyList, BuddyInTwoGroups)
{
	deliver_list({{"A", "amy"}, {"B", "bob"}, {"C", "bob"}});
	ext_yahoo_status_changed(1, "bob", YAHOO_STATUS_BUSY, nullptr, 0, 0, 0);
	EXPECT_EQ(record(1)->status, YAHOO_STATUS_BUSY);
	EXPECT_EQ(record(2)->status, kOff);
	// The BUSY record in B is passed over: with amy at the head, the search meets bob's offline
	// record in C first.
	deliver_list({{"A", "amy"}, {"B", "bob"}, {"C", "bob"}});
	EXPECT_EQ(record(1)->status, kOff);
	EXPECT_EQ(record(2)->status, kOff);

	// Without amy, bob's record in B is the head and is met first, so this time BUSY spreads to
	// both.
	deliver_list({{"B", "bob"}, {"C", "bob"}});
	ext_yahoo_status_changed(1, "bob", YAHOO_STATUS_BUSY, nullptr, 0, 0, 0);
	deliver_list({{"B", "bob"}, {"C", "bob"}});
	EXPECT_EQ(record(0)->status, YAHOO_STATUS_BUSY);
	EXPECT_EQ(record(1)->status, YAHOO_STATUS_BUSY);
}

struct change {
	int from;
	int to;
	const char *msg;
	const char *popup; // null: none
};

TEST_F(BuddyList, PresenceChangesAndTheirPopups)
{
	// In these cases a pop-up comes just for a change between offline and AVAILABLE, in either
	// direction, and a message makes no difference.
	const change kChanges[] = {
		{kOff, YAHOO_STATUS_AVAILABLE, nullptr, "notify 1 amy is now ONLINE"},
		{YAHOO_STATUS_AVAILABLE, kOff, nullptr, "notify 1 amy is now OFFLINE"},
		{kOff, YAHOO_STATUS_BUSY, nullptr, nullptr},
		{YAHOO_STATUS_BUSY, kOff, nullptr, nullptr},
		{YAHOO_STATUS_AVAILABLE, YAHOO_STATUS_IDLE, nullptr, nullptr},
		{YAHOO_STATUS_CUSTOM, kOff, nullptr, nullptr},
		{YAHOO_STATUS_AVAILABLE, YAHOO_STATUS_AVAILABLE, nullptr, nullptr},
		{kOff, YAHOO_STATUS_AVAILABLE, "hello", "notify 1 amy is now ONLINE"},
	};
	for (const change &c : kChanges) {
		deliver_list({{"A", "amy"}});
		// Written straight into the record, because the status left by the previous case carries
		// over through deliver_list and a callback could raise a pop-up of its own.
		record(0)->status = c.from;
		calls.clear();
		ext_yahoo_status_changed(1, "amy", c.to, c.msg, 1, 0, 0);
		std::vector<std::string> want;
		if (c.popup)
			want.push_back(c.popup);
		EXPECT_EQ(calls, want) << c.from << " -> " << c.to;
		EXPECT_EQ(record(0)->status, c.to);
		EXPECT_EQ(record(0)->away, 1);
	}
}

TEST_F(BuddyList, StatusMessageKeptReplacedAndUnknownIdsIgnored)
{
	deliver_list({{"A", "amy"}});
	ext_yahoo_status_changed(1, "amy", YAHOO_STATUS_CUSTOM, "first", 0, 0, 0);
	EXPECT_EQ(msg_of(0), "first");
	// A null message leaves the old text in place instead of clearing it.
	ext_yahoo_status_changed(1, "amy", YAHOO_STATUS_BUSY, nullptr, 0, 0, 0);
	EXPECT_EQ(msg_of(0), "first");
	ext_yahoo_status_changed(1, "amy", YAHOO_STATUS_CUSTOM, "second", 0, 0, 0);
	EXPECT_EQ(msg_of(0), "second");
	ext_yahoo_status_changed(1, "zed", YAHOO_STATUS_AVAILABLE, "nobody", 0, 0, 0);
	EXPECT_EQ(record(0)->status, YAHOO_STATUS_CUSTOM);
	EXPECT_EQ(msg_of(0), "second");
	// The server may spell the id otherwise than the list does.
	ext_yahoo_status_changed(1, "AMY", YAHOO_STATUS_BUSY, "third", 0, 0, 0);
	EXPECT_EQ(record(0)->status, YAHOO_STATUS_BUSY);
	EXPECT_EQ(msg_of(0), "third");
	// The unknown zed must not have been added as a second record.
	EXPECT_EQ(buddies->next, nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST_F(BuddyList, PopupTextIsCut)
{
	// The id alone fills the 254 characters, so the 14 of " is now ONLINE" are cut off entirely.
	std::string id(254, 'x');
	deliver_list({{"A", id}});
	ext_yahoo_status_changed(1, id.c_str(), YAHOO_STATUS_AVAILABLE, nullptr, 0, 0, 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0], "notify 1 " + (id + " is now ONLINE").substr(0, 254));
}

TEST_F(BuddyList, NamesAndGroupsLookedUp)
{
	char unknown[] = "zed";
	// Compares pointers: an unknown name comes back as the caller's own buffer, while a known one
	// comes from other storage in the list's spelling.
	EXPECT_EQ(get_buddy_name(unknown), unknown);
	EXPECT_EQ(find_ingroup(unknown), nullptr);
	deliver_list({{"A", "amy"}, {"B", "bob"}, {"C", "cid"}, {"D", "bob"}});
	char bob[] = "bob";
	EXPECT_STREQ(get_buddy_name(bob), "bob");
	EXPECT_NE(get_buddy_name(bob), bob);
	EXPECT_EQ(get_buddy_name(unknown), unknown);
	// bob is in B and D; the first group in server order wins.
	EXPECT_STREQ(find_ingroup(bob), "B");
	char upper[] = "BOB";
	EXPECT_STREQ(get_buddy_name(upper), "bob");
	EXPECT_STREQ(find_ingroup(upper), "B");
}

class BuddyScreen : public BuddyList {
protected:
	void SetUp() override
	{
		BuddyList::SetUp();
		open_screen();
	}
	void TearDown() override
	{
		close_screen();
		BuddyList::TearDown();
	}
	std::vector<std::string> rows(int n)
	{
		std::vector<std::string> r;
		for (int y = 0; y < n; ++y)
			r.push_back(screen_row(y));
		return r;
	}
};

TEST_F(BuddyScreen, AddAndRemoveAskForTheListAgain)
{
	vornik_add_buddy(const_cast<char *>("amy"));
	// No list has come yet, so nothing is removed, but the list is still asked for and refreshed.
	vornik_remove_buddy(const_cast<char *>("amy"));
	deliver_list({{"A", "x"}, {"Pals", "bob"}, {"C", "y"}, {"Old", "bob"}});
	// bob is in Pals and Old, and one remove goes out, for the first of them.
	vornik_remove_buddy(const_cast<char *>("bob"));
	EXPECT_EQ(calls, (std::vector<std::string>{"add 7 amy vornik_grp Hi . . .!", "get_list 7", "refresh 7",
						    "get_list 7", "refresh 7", "remove 7 bob Pals", "get_list 7",
						    "refresh 7"}));
	EXPECT_EQ(rows(4), (std::vector<std::string>{"Adding buddy amy to \"vornik_grp\"...", "No such buddy",
						     "Removing buddy bob from Pals...", ""}));
}

TEST_F(BuddyScreen, ViewsWithoutAListPrintNothing)
{
	// This text stays because the views leave the screen uncleared when there is no list.
	print_attr(ATTR_NORMAL, "kept");
	vornik_listonline_buddies(nullptr);
	vornik_listall_buddies(nullptr);
	vornik_list_groups();
	EXPECT_EQ(screen_row(0), "kept");
}

TEST_F(BuddyScreen, OnlineViewShowsOnlineGroupsAligned)
{
	deliver_list({{"Friends", "amy"}, {"Friends", "bob"}, {"Work", "cid"}, {"Quiet", "dan"}});
	// The escape byte has to appear as ^[ in the row; sent raw, it could let a buddy's message
	// clear the terminal.
	ext_yahoo_status_changed(1, "bob", YAHOO_STATUS_CUSTOM, "out\x1b[2Jnow", 0, 0, 0);
	ext_yahoo_status_changed(1, "amy", YAHOO_STATUS_WEBLOGIN, nullptr, 0, 0, 0);
	ext_yahoo_status_changed(1, "cid", YAHOO_STATUS_CUSTOM, nullptr, 0, 0, 0);
	print_attr(ATTR_NORMAL, "old text");
	vornik_listonline_buddies(nullptr);
	// Quiet has nobody online and is left out whole. WEBLOGIN shows as Unknown, and CUSTOM without
	// a message shows just its label.
	EXPECT_EQ(rows(10), (std::vector<std::string>{
				    "Online Buddies",
				    "---------------",
				    "| 1 | Friends",
				    pad("| 1.1  | amy") + "Unknown",
				    pad("| 1.2  | bob") + "[CUSTOM] - out^[[2Jnow",
				    "",
				    "| 2 | Work",
				    pad("| 2.1  | cid") + "[CUSTOM]",
				    "",
				    "",
			    }));
	EXPECT_EQ(screen_row(10), "");
}

TEST_F(BuddyScreen, GroupNumberFilters)
{
	deliver_list({{"A", "amy"}, {"B", "bob"}});
	ext_yahoo_status_changed(1, "bob", YAHOO_STATUS_AVAILABLE, nullptr, 0, 0, 0);
	// The token is read as a leading number, so 2x and +2 mean group 2, while x2 and 0 match no
	// group rather than all of them. Group 1 exists but has nobody online. The blank rows at the
	// end show that the previous case's output was cleared.
	struct {
		const char *tok;
		std::vector<std::string> want;
	} const kFilters[] = {
		{"2x", {"Online Buddies", "---------------", "| 2 | B", pad("| 2.1  | bob") + "AVAILABLE", "", "", ""}},
		{" +2", {"Online Buddies", "---------------", "| 2 | B", pad("| 2.1  | bob") + "AVAILABLE", "", "", ""}},
		{"1", {"Online Buddies", "---------------", "", ""}},
		{"0", {"Online Buddies", "---------------", "", ""}},
		{"x2", {"Online Buddies", "---------------", "", ""}},
		{"3", {"Online Buddies", "---------------", "", ""}},
	};
	for (const auto &f : kFilters) {
		vornik_listonline_buddies(const_cast<char *>(f.tok));
		EXPECT_EQ(rows(static_cast<int>(f.want.size())), f.want) << f.tok;
	}
}

TEST_F(BuddyScreen, FullViewAndGroupView)
{
	// Ten buddies in A bring a two-digit number. The names in B sit around the label column: the
	// 11 characters before the name make 42 with 31 more, and exactly 40 with 29.
	std::vector<list_entry> list = {{"A", "amy"}};
	for (int i = 2; i <= 10; ++i)
		list.push_back({"A", "b" + std::to_string(i)});
	list.push_back({"B", std::string(31, 'w')});
	list.push_back({"B", std::string(29, 'v')});
	deliver_list(list);
	vornik_listall_buddies(nullptr);
	// Title, rule, heading, ten buddies, blank, heading, two buddies and blank make 18 rows.
	std::vector<std::string> r = rows(18);
	EXPECT_EQ(r[0], "Buddy List");
	EXPECT_EQ(r[1], "----------");
	EXPECT_EQ(r[2], "| 1 | A");
	EXPECT_EQ(r[3], pad("| 1.1  |   amy") + "OFFLINE");
	EXPECT_EQ(r[11], pad("| 1.9  |   b9") + "OFFLINE");
	EXPECT_EQ(r[12], pad("| 1.10 |   b10") + "OFFLINE");
	EXPECT_EQ(r[13], "");
	EXPECT_EQ(r[14], "| 2 | B");
	// Texts of 40 characters and more get no blanks before the label.
	EXPECT_EQ(r[15], "| 2.1  |   " + std::string(31, 'w') + "OFFLINE");
	EXPECT_EQ(r[16], "| 2.2  |   " + std::string(29, 'v') + "OFFLINE");
	EXPECT_EQ(r[17], "");

	vornik_list_groups();
	// Rows 4 and 5 held buddies of the full view, so this also checks that they were cleared.
	EXPECT_EQ(rows(6), (std::vector<std::string>{"Groups", "---------------", "| 1 | A", "| 2 | B", "", ""}));
}

TEST_F(BuddyScreen, WideBuddyNumbers)
{
	std::vector<list_entry> list;
	for (int i = 1; i <= 100; ++i)
		list.push_back({"A", "u" + std::to_string(i)});
	deliver_list(list);
	for (const char *id : {"u9", "u10", "u100"})
		ext_yahoo_status_changed(1, id, YAHOO_STATUS_AVAILABLE, nullptr, 0, 0, 0);
	vornik_listonline_buddies(nullptr);
	// The number column is four wide: 1.9 is padded, 1.10 fits, and 1.100 pushes the bar one
	// column right while the label still starts after 40 columns.
	EXPECT_EQ(rows(6), (std::vector<std::string>{"Online Buddies", "---------------", "| 1 | A",
						     pad("| 1.9  | u9") + "AVAILABLE",
						     pad("| 1.10 | u10") + "AVAILABLE",
						     pad("| 1.100 | u100") + "AVAILABLE"}));
}

// The full view waits for one key per buddy line once the line counter reaches the screen's height;
// each wait is one turn of the loop, which brings one key.
TEST_F(BuddyScreen, FullViewPagesByLineCount)
{
	struct paging {
		int group_size;
		int groups;
		const char *tok;
		int waits;
	} const kPagings[] = {
		{30, 1, nullptr, 10}, // buddies 1 to 20 on lines 4 to 23; 21 to 30 each wait
		{25, 3, "3", 5},      // only the shown group counts
		{20, 1, nullptr, 0},  // shorter than the screen
		{10, 2, nullptr, 2},  // lines 24 and 25 are the second group's last two buddies
		{19, 2, nullptr, 19}, // the blank line (23) and the heading (24) never wait; every buddy after them does
	};
	// The expected waits are worked out for 24 lines, so another height ends the test here.
	ASSERT_EQ(LINES, 24);
	cfg.poll_loop = 1;
	for (const paging &p : kPagings) {
		std::vector<list_entry> list;
		for (int g = 1; g <= p.groups; ++g)
			for (int i = 1; i <= p.group_size; ++i)
				list.push_back({"G" + std::to_string(g), "u" + std::to_string(g) + "_" + std::to_string(i)});
		deliver_list(list);
		turns = 0;
		vornik_listall_buddies(const_cast<char *>(p.tok));
		EXPECT_EQ(turns, p.waits) << p.group_size << " x " << p.groups;
	}
	cfg.poll_loop = 0;
}

// While the view waits the loop turns, and the library may replace the whole buddy list: the view
// goes on with the rows it made before the first wait.
TEST_F(BuddyScreen, FullViewOutlivesANewListDuringItsWaits)
{
	std::vector<list_entry> list;
	for (int i = 1; i <= 30; ++i)
		list.push_back({"G", "u" + std::to_string(i)});
	deliver_list(list);
	cfg.poll_loop = 1;
	// Runs after each key, so the records behind the 30 rows are replaced at the first wait, yet
	// ten waits and u30 are still expected.
	during = [] { deliver_list({{"Other", "zed"}}); };
	turns = 0;
	vornik_listall_buddies(nullptr);
	during = nullptr;
	cfg.poll_loop = 0;
	EXPECT_EQ(turns, 10);
	// The view's 34 lines, the closing blank one included, scroll the 24-row screen by 11, which
	// takes the last buddy from row 32 to row 21.
	EXPECT_EQ(screen_row(21), pad("| 1.30 |   u30") + "OFFLINE");
	vornik_listall_buddies(nullptr);
	EXPECT_EQ(rows(4), (std::vector<std::string>{"Buddy List", "----------", "| 1 | Other",
						     pad("| 1.1  |   zed") + "OFFLINE"}));
}

// Ctrl-C at a wait logs out as at the prompt, and the view ends there.
TEST_F(BuddyScreen, CtrlCAtAWaitLogsOutAndEndsTheView)
{
	std::vector<list_entry> list;
	for (int i = 1; i <= 30; ++i)
		list.push_back({"G", "u" + std::to_string(i)});
	deliver_list(list);
	cfg.poll_loop = 1;
	// 3 is the character code of Ctrl-C. The old key is put back after the view because later
	// tests share the variable.
	next_key = 3;
	turns = 0;
	calls.clear();
	vornik_listall_buddies(nullptr);
	next_key = 'k';
	EXPECT_EQ(turns, 1);
	EXPECT_EQ(calls, (std::vector<std::string>{"logout"}));
	EXPECT_EQ(screen_row(22), pad("| 1.20 |   u20") + "OFFLINE");
	EXPECT_EQ(cfg.poll_loop, 0);
}

} // namespace
