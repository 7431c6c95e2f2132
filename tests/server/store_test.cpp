// The store on a real SQLite file: lists, case rules, deletion and offline messages.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "names.h"
#include "sqlite_store.h"

using namespace ymsgd;

namespace {

class StoreTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/ymsgd-store-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		ASSERT_TRUE(s.open(dir_ + "/t.db", 1000)) << s.error();
		ASSERT_TRUE(s.begin());
		for (const char *id : {"Alice", "bob", "carol"})
			ASSERT_TRUE(s.add_account(id, {"P", "C"}));
		ASSERT_TRUE(s.commit());
	}
	void TearDown() override
	{
		s.close();
		std::string cmd = "rm -rf '" + dir_ + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	std::vector<std::string> listed(std::string_view owner)
	{
		std::vector<std::string> out;
		for (const ListRow &r : s.list(owner))
			out.push_back(r.group + ":" + r.buddy);
		return out;
	}
	std::string dir_;
	SqliteStore s;
};

} // namespace

TEST_F(StoreTest, AccountsFoundWithoutCaseAndShownAsStored)
{
	EXPECT_EQ(s.account_id("alice"), "Alice");
	EXPECT_FALSE(s.account_id("nobody"));
	// The primary key is the folded id: another spelling is the same account.
	EXPECT_FALSE(s.add_account("ALICE", {"P", "C"}));
	auto a = s.account("alice");
	ASSERT_TRUE(a);
	EXPECT_EQ(a->hashes.p, "P");
	EXPECT_FALSE(a->locked);
	ASSERT_TRUE(s.set_locked("alice", true));
	EXPECT_TRUE(s.account("alice")->locked);
}

TEST_F(StoreTest, ListsKeepOrderGroupSpellingAndAccountSpelling)
{
	std::string grp;
	EXPECT_EQ(s.add_buddy("bob", "Friends", "alice"), AddResult::added);
	EXPECT_EQ(s.add_buddy("bob", "Work", "not-an-account"), AddResult::added);
	EXPECT_EQ(s.add_buddy("bob", "FRIENDS", "Carol", &grp), AddResult::added);
	EXPECT_EQ(grp, "Friends");
	EXPECT_EQ(s.add_buddy("bob", "friends", "ALICE"), AddResult::listed);
	EXPECT_EQ(s.add_buddy("bob", "Work", "alice"), AddResult::added); // a buddy may be in two groups
	EXPECT_EQ(listed("bob"), (std::vector<std::string>{"Friends:Alice", "Work:not-an-account", "Friends:carol",
							   "Work:Alice"}));
	EXPECT_EQ(s.watchers("alice"), std::vector<std::string>{"bob"});

	EXPECT_EQ(s.remove_buddy("bob", "WORK", "alice"), 1);
	EXPECT_EQ(s.remove_buddy("bob", "Work", "alice"), 0);
	EXPECT_EQ(s.remove_everywhere("bob", "carol"), 1);
	EXPECT_EQ(listed("bob"), (std::vector<std::string>{"Friends:Alice", "Work:not-an-account"}));
}

TEST_F(StoreTest, DeletingAnAccountDropsItsListsEntriesNamingItAndItsInbox)
{
	ASSERT_EQ(s.add_buddy("alice", "F", "bob"), AddResult::added);
	ASSERT_EQ(s.add_buddy("bob", "F", "alice"), AddResult::added);
	ASSERT_EQ(s.add_buddy("bob", "F", "carol"), AddResult::added);
	ASSERT_TRUE(s.add_offline("alice", "Alice", "bob", "to alice", "1", 1));
	ASSERT_TRUE(s.add_offline("bob", "bob", "Alice", "from alice", "1", 2));
	ASSERT_TRUE(s.delete_account("alice"));
	EXPECT_FALSE(s.account_id("alice"));
	EXPECT_TRUE(s.list("alice").empty());
	EXPECT_EQ(listed("bob"), std::vector<std::string>{"F:carol"});
	EXPECT_TRUE(s.offline("alice", 0, 10).empty());
	// What alice sent others stays theirs.
	EXPECT_EQ(s.offline("bob", 0, 10).size(), 1u);
}

TEST_F(StoreTest, OfflineMessagesPageInOrderAndDeleteUpToTheDelivered)
{
	std::string bytes("\xc0\x80 any \0 bytes \xff", 15);
	for (int i = 0; i < 5; ++i)
		ASSERT_TRUE(s.add_offline("carol", "carol", "bob", bytes + std::to_string(i), "1", 100 + i));
	ASSERT_TRUE(s.add_offline("bob", "bob", "carol", "other inbox", "0", 1));
	auto first = s.offline("carol", 0, 3);
	ASSERT_EQ(first.size(), 3u);
	EXPECT_EQ(first[0].text, bytes + "0");
	EXPECT_EQ(first[2].sent, 102);
	auto rest = s.offline("carol", first.back().id, 3);
	ASSERT_EQ(rest.size(), 2u);
	EXPECT_EQ(rest[1].text, bytes + "4");
	ASSERT_TRUE(s.delete_offline("carol", first.back().id));
	auto left = s.offline("carol", 0, 10);
	ASSERT_EQ(left.size(), 2u);
	EXPECT_EQ(left[0].id, rest[0].id);
	EXPECT_EQ(s.offline("bob", 0, 10).size(), 1u);
	// what a quota counts: the rows still waiting and their text bytes, the zero bytes included
	auto usage = [&](std::string_view lc) {
		std::optional<OfflineUsage> u = s.offline_usage(lc);
		return u ? std::pair(u->messages, u->bytes) : std::pair(int64_t{-1}, int64_t{-1});
	};
	EXPECT_EQ(usage("carol"), std::pair(int64_t{2}, int64_t{32}));
	EXPECT_EQ(usage("bob"), std::pair(int64_t{1}, int64_t{11}));
	EXPECT_EQ(usage("nobody"), std::pair(int64_t{0}, int64_t{0}));
}

TEST_F(StoreTest, WritesOfAnUncommittedTransactionAreLostWithoutCommit)
{
	ASSERT_TRUE(s.begin());
	ASSERT_TRUE(s.add_offline("bob", "bob", "carol", "kept", "1", 1));
	ASSERT_TRUE(s.commit());
	ASSERT_TRUE(s.begin());
	ASSERT_TRUE(s.add_offline("bob", "bob", "carol", "lost", "1", 2));
	s.close(); // as a crash before the commit
	ASSERT_TRUE(s.open(dir_ + "/t.db", 1000));
	auto rows = s.offline("bob", 0, 10);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].text, "kept");
}

TEST_F(StoreTest, AnAddRequestIsAnsweredOnceAndEndsWhenItsSenderNoLongerListsTheOneAdded)
{
	EXPECT_EQ(s.take_request("alice", "bob"), 0);
	ASSERT_TRUE(s.add_request("alice", "bob"));
	ASSERT_TRUE(s.add_request("alice", "bob")); // asked again: still one request
	EXPECT_EQ(s.take_request("bob", "alice"), 0) << "a request has a direction";
	EXPECT_EQ(s.take_request("alice", "bob"), 1);
	EXPECT_EQ(s.take_request("alice", "bob"), 0);

	ASSERT_EQ(s.add_buddy("alice", "F", "bob"), AddResult::added);
	ASSERT_EQ(s.add_buddy("alice", "W", "bob"), AddResult::added);
	ASSERT_TRUE(s.add_request("alice", "bob"));
	ASSERT_EQ(s.remove_buddy("alice", "F", "bob"), 1);
	ASSERT_TRUE(s.add_request("carol", "bob"));
	ASSERT_TRUE(s.add_request("alice", "carol"));
	ASSERT_TRUE(s.delete_account("carol"));
	EXPECT_EQ(s.take_request("carol", "bob"), 0);
	EXPECT_EQ(s.take_request("alice", "carol"), 0);
	ASSERT_EQ(s.remove_buddy("alice", "W", "bob"), 1);
	EXPECT_EQ(s.take_request("alice", "bob"), 0) << "bob left alice's list, so did her request";
	ASSERT_TRUE(s.add_request("alice", "bob"));
	ASSERT_EQ(s.remove_buddy("alice", "nowhere", "bob"), 0);
	EXPECT_EQ(s.take_request("alice", "bob"), 0);
}

// A database of the first schema, as an older ymsgd left it: its rows stay, requests are added.
TEST_F(StoreTest, AnOlderDatabaseOpensWithItsRowsAndWithoutRequests)
{
	s.close();
	std::string path = dir_ + "/old.db";
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
	const char *old_schema =
		"PRAGMA journal_mode = WAL;"
		"CREATE TABLE accounts (id_lc TEXT PRIMARY KEY, id TEXT NOT NULL, p TEXT NOT NULL, c TEXT NOT NULL,"
		" locked INTEGER NOT NULL DEFAULT 0, echo INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
		"CREATE TABLE buddies (pos INTEGER PRIMARY KEY, owner_lc TEXT NOT NULL, grp TEXT NOT NULL,"
		" grp_lc TEXT NOT NULL, buddy TEXT NOT NULL, buddy_lc TEXT NOT NULL, UNIQUE (owner_lc, grp_lc, buddy_lc));"
		"CREATE INDEX buddies_by_buddy ON buddies (buddy_lc, owner_lc);"
		"CREATE TABLE offline (id INTEGER PRIMARY KEY, to_lc TEXT NOT NULL, to_id TEXT NOT NULL,"
		" from_id TEXT NOT NULL, text BLOB NOT NULL, sent INTEGER NOT NULL, utf8 TEXT NOT NULL);"
		"CREATE INDEX offline_by_to ON offline (to_lc, id);"
		"INSERT INTO accounts VALUES ('ann', 'Ann', 'P', 'C', 0, 0), ('ben', 'ben', 'P', 'C', 0, 0);"
		"INSERT INTO buddies (owner_lc, grp, grp_lc, buddy, buddy_lc) VALUES ('ann', 'F', 'f', 'ben', 'ben');"
		"INSERT INTO offline (to_lc, to_id, from_id, text, sent, utf8) VALUES ('ben', 'ben', 'Ann', 'hi', 1, '1');"
		"PRAGMA user_version = 1;";
	ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
	sqlite3_close(db);

	ASSERT_TRUE(s.open(path, 1000)) << s.error();
	EXPECT_EQ(s.account_id("ann"), "Ann");
	EXPECT_EQ(listed("ann"), std::vector<std::string>{"F:ben"});
	EXPECT_EQ(s.offline("ben", 0, 10).size(), 1u);
	EXPECT_EQ(s.take_request("ann", "ben"), 0);
	ASSERT_TRUE(s.begin());
	ASSERT_TRUE(s.add_request("ann", "ben"));
	ASSERT_TRUE(s.commit());
	s.close();
	ASSERT_TRUE(s.open(path, 1000)) << s.error();
	EXPECT_EQ(s.take_request("ann", "ben"), 1);
}
