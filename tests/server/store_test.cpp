// The store on a real SQLite file and a real PostgreSQL: lists, case rules, deletion and offline messages.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>

#include "names.h"
#include "pg_store.h"
#include "sqlite_store.h"

using namespace ymsgd;

namespace {

// The PostgreSQL database the tests may empty, or empty when none is given.
std::string pg_url()
{
	const char *url = getenv("YMSGD_TEST_PG");
	return url ? url : "";
}

// Runs fixed SQL on its own connection, as another client of the database would.
class PgClient {
public:
	explicit PgClient(const std::string &url) : c_(PQconnectdb(url.c_str())) {}
	~PgClient() { PQfinish(c_); }
	PgClient(const PgClient &) = delete;
	PgClient &operator=(const PgClient &) = delete;
	bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
	// The first column of the first row, or "ERROR ..." on failure.
	std::string value(const char *sql)
	{
		PGresult *r = PQexec(c_, sql);
		ExecStatusType st = PQresultStatus(r);
		std::string v = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
				: st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK ? ""
										    : "ERROR " + std::string(PQerrorMessage(c_));
		PQclear(r);
		return v;
	}

private:
	PGconn *c_;
};

std::vector<std::string> rows_of(const std::vector<ListRow> &rows)
{
	std::vector<std::string> out;
	for (const ListRow &r : rows)
		out.push_back(r.group + ":" + r.buddy);
	return out;
}

enum class Kind { sqlite, postgres };

class StoreTest : public ::testing::TestWithParam<Kind> {
protected:
	void SetUp() override
	{
		if (GetParam() == Kind::postgres) {
			db_ = pg_url();
			if (db_.empty())
				GTEST_SKIP() << "no PostgreSQL: YMSGD_TEST_PG names none (ctest's server_store_postgres gives one)";
			PgClient admin(db_);
			ASSERT_TRUE(admin.ok());
			ASSERT_EQ(admin.value("DROP TABLE IF EXISTS accounts, buddies, offline, requests, ymsgd_schema"), "");
		} else {
			char tmpl[] = "/tmp/ymsgd-store-XXXXXX";
			ASSERT_NE(mkdtemp(tmpl), nullptr);
			dir_ = tmpl;
			db_ = dir_ + "/t.db";
		}
		reopen();
		ASSERT_TRUE(store_);
		ASSERT_TRUE(s().begin());
		for (const char *id : {"Alice", "bob", "carol"})
			ASSERT_TRUE(s().add_account(id, {"P", "C"}));
		ASSERT_TRUE(s().commit());
	}
	void TearDown() override
	{
		store_.reset();
		if (!dir_.empty()) {
			std::string cmd = "rm -rf '" + dir_ + "'";
			ASSERT_EQ(system(cmd.c_str()), 0);
		}
	}
	// Closes the store (what is not committed is lost, as in a crash) and opens it again.
	void reopen()
	{
		store_.reset();
		std::string why;
		store_ = open_store(db_, 1000, why);
		ASSERT_TRUE(store_) << why;
	}
	Store &s() { return *store_; }
	std::vector<std::string> listed(std::string_view owner) { return rows_of(s().list(owner)); }
	std::string dir_, db_;
	std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Kind::sqlite, Kind::postgres),
			 [](const auto &info) { return info.param == Kind::sqlite ? "sqlite" : "postgres"; });

} // namespace

TEST_P(StoreTest, AccountsFoundWithoutCaseAndShownAsStored)
{
	EXPECT_EQ(s().account_id("alice"), "Alice");
	EXPECT_FALSE(s().account_id("nobody"));
	// The primary key is the folded id: another spelling is the same account.
	EXPECT_FALSE(s().add_account("ALICE", {"P", "C"}));
	auto a = s().account("alice");
	ASSERT_TRUE(a);
	EXPECT_EQ(a->hashes.p, "P");
	EXPECT_FALSE(a->locked);
	ASSERT_TRUE(s().set_locked("alice", true));
	EXPECT_TRUE(s().account("alice")->locked);
}

TEST_P(StoreTest, ListsKeepOrderGroupSpellingAndAccountSpelling)
{
	std::string grp;
	EXPECT_EQ(s().add_buddy("bob", "Friends", "alice"), AddResult::added);
	EXPECT_EQ(s().add_buddy("bob", "Work", "not-an-account"), AddResult::added);
	EXPECT_EQ(s().add_buddy("bob", "FRIENDS", "Carol", &grp), AddResult::added);
	EXPECT_EQ(grp, "Friends");
	EXPECT_EQ(s().add_buddy("bob", "friends", "ALICE"), AddResult::listed);
	EXPECT_EQ(s().add_buddy("bob", "Work", "alice"), AddResult::added); // a buddy may be in two groups
	EXPECT_EQ(listed("bob"), (std::vector<std::string>{"Friends:Alice", "Work:not-an-account", "Friends:carol",
							   "Work:Alice"}));
	EXPECT_EQ(s().watchers("alice"), std::vector<std::string>{"bob"});

	EXPECT_EQ(s().remove_buddy("bob", "WORK", "alice"), 1);
	EXPECT_EQ(s().remove_buddy("bob", "Work", "alice"), 0);
	EXPECT_EQ(s().remove_everywhere("bob", "carol"), 1);
	EXPECT_EQ(listed("bob"), (std::vector<std::string>{"Friends:Alice", "Work:not-an-account"}));
}

TEST_P(StoreTest, DeletingAnAccountDropsItsListsEntriesNamingItAndItsInbox)
{
	ASSERT_EQ(s().add_buddy("alice", "F", "bob"), AddResult::added);
	ASSERT_EQ(s().add_buddy("bob", "F", "alice"), AddResult::added);
	ASSERT_EQ(s().add_buddy("bob", "F", "carol"), AddResult::added);
	ASSERT_TRUE(s().add_offline("alice", "Alice", "bob", "to alice", "1", 1));
	ASSERT_TRUE(s().add_offline("bob", "bob", "Alice", "from alice", "1", 2));
	ASSERT_TRUE(s().delete_account("alice"));
	EXPECT_FALSE(s().account_id("alice"));
	EXPECT_TRUE(s().list("alice").empty());
	EXPECT_EQ(listed("bob"), std::vector<std::string>{"F:carol"});
	EXPECT_TRUE(s().offline("alice", 0, 10).empty());
	// What alice sent others stays theirs.
	EXPECT_EQ(s().offline("bob", 0, 10).size(), 1u);
}

TEST_P(StoreTest, OfflineMessagesPageInOrderAndDeleteUpToTheDelivered)
{
	std::string bytes("\xc0\x80 any \0 bytes \xff", 15);
	for (int i = 0; i < 5; ++i)
		ASSERT_TRUE(s().add_offline("carol", "carol", "bob", bytes + std::to_string(i), "1", 100 + i));
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "other inbox", "0", 1));
	auto first = s().offline("carol", 0, 3);
	ASSERT_EQ(first.size(), 3u);
	EXPECT_EQ(first[0].text, bytes + "0");
	EXPECT_EQ(first[2].sent, 102);
	auto rest = s().offline("carol", first.back().id, 3);
	ASSERT_EQ(rest.size(), 2u);
	EXPECT_EQ(rest[1].text, bytes + "4");
	ASSERT_TRUE(s().delete_offline("carol", first.back().id));
	auto left = s().offline("carol", 0, 10);
	ASSERT_EQ(left.size(), 2u);
	EXPECT_EQ(left[0].id, rest[0].id);
	EXPECT_EQ(s().offline("bob", 0, 10).size(), 1u);
	// what a quota counts: the rows still waiting and their text bytes, the zero bytes included
	auto usage = [&](std::string_view lc) {
		std::optional<OfflineUsage> u = s().offline_usage(lc);
		return u ? std::pair(u->messages, u->bytes) : std::pair(int64_t{-1}, int64_t{-1});
	};
	EXPECT_EQ(usage("carol"), std::pair(int64_t{2}, int64_t{32}));
	EXPECT_EQ(usage("bob"), std::pair(int64_t{1}, int64_t{11}));
	EXPECT_EQ(usage("nobody"), std::pair(int64_t{0}, int64_t{0}));
}

// A login reads the account, then the list, the first offline batch and the watchers: what was written in
// between, or read with other bounds, is seen as a fresh read would see it.
TEST_P(StoreTest, ALoginsReadsAfterItsAccountSeeWhatWasWrittenSince)
{
	ASSERT_EQ(s().add_buddy("bob", "Friends", "alice"), AddResult::added);
	auto reads = [&] {
		auto rows = s().offline("alice", 0, 64);
		std::vector<std::string> texts;
		for (const OfflineRow &r : rows)
			texts.push_back(r.text);
		auto w = s().watchers("alice");
		std::sort(w.begin(), w.end());
		return std::tuple(listed("alice"), texts, w);
	};
	using Reads = std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>;
	ASSERT_TRUE(s().account("alice"));
	EXPECT_EQ(reads(), (Reads{{}, {}, {"bob"}}));

	ASSERT_TRUE(s().account("alice"));
	ASSERT_TRUE(s().add_offline("alice", "Alice", "bob", "while logging in", "0", 1));
	ASSERT_EQ(s().add_buddy("alice", "Friends", "carol"), AddResult::added);
	ASSERT_EQ(s().add_buddy("carol", "Friends", "alice"), AddResult::added);
	EXPECT_EQ(reads(), (Reads{{"Friends:carol"}, {"while logging in"}, {"bob", "carol"}}));

	ASSERT_TRUE(s().add_offline("alice", "Alice", "carol", "second", "0", 2));
	ASSERT_TRUE(s().account("alice"));
	auto all = s().offline("alice", 0, 64);
	ASSERT_EQ(all.size(), 2u);
	ASSERT_TRUE(s().account("alice"));
	auto past_first = s().offline("alice", all[0].id, 64);
	ASSERT_EQ(past_first.size(), 1u);
	EXPECT_EQ(past_first[0].text, "second");
	ASSERT_TRUE(s().account("alice"));
	EXPECT_EQ(s().offline("alice", 0, 1).size(), 1u);
	ASSERT_TRUE(s().account("alice"));
	EXPECT_EQ(s().watchers("carol"), std::vector<std::string>{"alice"});
}

TEST_P(StoreTest, WritesOfAnUncommittedTransactionAreLostWithoutCommit)
{
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "kept", "1", 1));
	ASSERT_TRUE(s().commit());
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "lost", "1", 2));
	reopen(); // as a crash before the commit
	auto rows = s().offline("bob", 0, 10);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].text, "kept");
}

TEST_P(StoreTest, AnAddRequestIsAnsweredOnceAndEndsWhenItsSenderNoLongerListsTheOneAdded)
{
	EXPECT_EQ(s().take_request("alice", "bob"), 0);
	ASSERT_TRUE(s().add_request("alice", "bob"));
	ASSERT_TRUE(s().add_request("alice", "bob")); // asked again: still one request
	EXPECT_EQ(s().take_request("bob", "alice"), 0) << "a request has a direction";
	EXPECT_EQ(s().take_request("alice", "bob"), 1);
	EXPECT_EQ(s().take_request("alice", "bob"), 0);

	ASSERT_EQ(s().add_buddy("alice", "F", "bob"), AddResult::added);
	ASSERT_EQ(s().add_buddy("alice", "W", "bob"), AddResult::added);
	ASSERT_TRUE(s().add_request("alice", "bob"));
	ASSERT_EQ(s().remove_buddy("alice", "F", "bob"), 1);
	ASSERT_TRUE(s().add_request("carol", "bob"));
	ASSERT_TRUE(s().add_request("alice", "carol"));
	ASSERT_TRUE(s().delete_account("carol"));
	EXPECT_EQ(s().take_request("carol", "bob"), 0);
	EXPECT_EQ(s().take_request("alice", "carol"), 0);
	ASSERT_EQ(s().remove_buddy("alice", "W", "bob"), 1);
	EXPECT_EQ(s().take_request("alice", "bob"), 0) << "bob left alice's list, so did her request";
	ASSERT_TRUE(s().add_request("alice", "bob"));
	ASSERT_EQ(s().remove_buddy("alice", "nowhere", "bob"), 0);
	EXPECT_EQ(s().take_request("alice", "bob"), 0);
}

// Groups and offline texts are bytes as the client sent them, not necessarily UTF-8.
TEST_P(StoreTest, GroupsAndTextsKeepEveryByte)
{
	using namespace std::string_literals;
	const std::string group = "Fr\xe9nde \xff"s, text = "\xc0\x80 \0 \xfe"s, flag = "\xff\0"s;
	std::string grp;
	ASSERT_EQ(s().add_buddy("bob", group, "alice"), AddResult::added) << s().error();
	EXPECT_EQ(s().add_buddy("bob", group, "carol", &grp), AddResult::added);
	EXPECT_EQ(grp, group);
	EXPECT_EQ(listed("bob"), (std::vector<std::string>{group + ":Alice", group + ":carol"}));
	EXPECT_EQ(s().remove_buddy("bob", group, "alice"), 1);
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", text, flag, 1)) << s().error();
	auto rows = s().offline("bob", 0, 10);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].text, text);
	EXPECT_EQ(rows[0].utf8, flag);
}

// A message another node may have delivered live is stored with its tag; the rest (most rows) have none.
TEST_P(StoreTest, AMessagesTagIsKeptWithItsRow)
{
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "tagged", "0", 1, "0123abcd/7/0")) << s().error();
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "plain", "0", 2)) << s().error();
	ASSERT_TRUE(s().commit());
	reopen();
	auto tags = [&] {
		std::vector<std::string> out;
		for (const OfflineRow &r : s().offline("bob", 0, kOfflineBatch))
			out.push_back(r.text + ":" + r.live_id);
		return out;
	};
	EXPECT_EQ(tags(), (std::vector<std::string>{"tagged:0123abcd/7/0", "plain:"}));
	// The first batch a login reads, read along with its account.
	ASSERT_TRUE(s().account("bob"));
	EXPECT_EQ(tags(), (std::vector<std::string>{"tagged:0123abcd/7/0", "plain:"}));
}

class PgStoreTest : public StoreTest {
protected:
	// A second connection as another node's, named so that it can be found and ended.
	std::string named(const char *app) const
	{
		return db_ + (db_.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app;
	}
	// Opens the store again as a node whose connection end_victim() ends; why it cannot, if it cannot.
	std::string reopen_as_victim()
	{
		store_.reset();
		std::string why;
		store_ = open_store(named("victim"), 1000, why);
		return why;
	}
	// Ends that connection from the server's side, as a server restarted since would; "t" when it did.
	std::string end_victim() const
	{
		PgClient admin(db_);
		return admin.value("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity"
				   " WHERE application_name = 'victim'");
	}
};

INSTANTIATE_TEST_SUITE_P(Postgres, PgStoreTest, ::testing::Values(Kind::postgres),
			 [](const auto &) { return "postgres"; });

// Delivery reads the ids past a cursor: a message another node stores for the same recipient must
// not commit a higher id while a lower one is still uncommitted, or the cursor skips the lower.
TEST_P(PgStoreTest, WritersForOneRecipientCommitTheirIdsInOrder)
{
	PgStore other;
	ASSERT_TRUE(other.open(named("other"))) << other.error();
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "first", "0", 1));
	std::atomic<bool> done{false};
	bool stored = false;
	std::thread writer([&] {
		stored = other.begin() && other.add_offline("bob", "bob", "alice", "second", "0", 2) && other.commit();
		done = true;
	});
	PgClient watch(db_);
	ASSERT_TRUE(watch.ok());
	for (int i = 0; i < 30000 && !done; ++i) {
		if (watch.value("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
				" WHERE NOT l.granted AND a.application_name = 'other'") == "1")
			break;
		usleep(1000);
	}
	EXPECT_FALSE(done) << "the second writer committed past an uncommitted first";
	ASSERT_TRUE(s().commit());
	writer.join();
	EXPECT_TRUE(stored) << other.error();
	auto rows = s().offline("bob", 0, 10);
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].text, "first");
	EXPECT_EQ(rows[1].text, "second");
}

TEST_P(PgStoreTest, ALostConnectionFailsTheOpenTransactionAndIsMadeAgain)
{
	std::string why = reopen_as_victim();
	ASSERT_TRUE(store_) << why;
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "held", "0", 1));
	ASSERT_EQ(end_victim(), "t");
	EXPECT_FALSE(s().add_offline("bob", "bob", "carol", "after", "0", 2));
	EXPECT_NE(s().error().find("lost the PostgreSQL connection"), std::string::npos) << s().error();
	EXPECT_FALSE(s().commit()) << "what the transaction held is gone: its commit must say so";
	EXPECT_FALSE(s().in_transaction());
	// Made again at once (the first attempt), its statements prepared anew.
	EXPECT_EQ(s().account_id("alice"), "Alice") << s().error();
	EXPECT_TRUE(s().offline("bob", 0, 10).empty());
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "kept", "0", 3)) << s().error();
	ASSERT_TRUE(s().commit()) << s().error();
	EXPECT_EQ(s().offline("bob", 0, 10).size(), 1u);
}

// A server that ended the connection since the last call is found only by the next one: outside a
// transaction that call is asked once more on a new connection instead of failing.
TEST_P(PgStoreTest, ACallOutsideATransactionOnAnEndedConnectionIsAskedAgain)
{
	std::string why = reopen_as_victim();
	ASSERT_TRUE(store_) << why;
	ASSERT_EQ(end_victim(), "t");
	EXPECT_EQ(s().account_id("alice"), "Alice") << s().error();
	// The BEGIN of a transaction is such a call too.
	ASSERT_EQ(end_victim(), "t");
	EXPECT_TRUE(s().begin()) << s().error();
	EXPECT_TRUE(s().commit()) << s().error();
}

// PostgreSQL refuses every statement of a transaction after one failed: a lookup then has no answer, which is
// not an account that does not exist ("No such account." to a sender, or to a login, would be false).
TEST_P(PgStoreTest, ALookupThatFailsIsNoAnswerRatherThanNoAccount)
{
	PgClient admin(db_);
	ASSERT_EQ(admin.value("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
			      " $$ BEGIN RAISE EXCEPTION 'refused'; END $$"), "");
	ASSERT_EQ(admin.value("CREATE TRIGGER refuse BEFORE INSERT ON offline FOR EACH ROW EXECUTE FUNCTION refuse()"),
		  "");
	ASSERT_TRUE(s().begin());
	EXPECT_FALSE(s().add_offline("bob", "bob", "carol", "refused", "0", 1));
	for (const char *id : {"alice", "nobody"}) {
		SCOPED_TRACE(id);
		auto a = s().account(id);
		auto spelled = s().account_id(id);
		EXPECT_FALSE(a);
		EXPECT_TRUE(a.failed);
		EXPECT_FALSE(spelled);
		EXPECT_TRUE(spelled.failed);
	}
	EXPECT_FALSE(s().commit());
	auto a = s().account("alice"), nobody = s().account("nobody");
	EXPECT_TRUE(a && !a.failed) << s().error();
	EXPECT_TRUE(!nobody && !nobody.failed);
}

// Nodes started together all create the schema on an empty database; none may fail on another's tables.
TEST_P(PgStoreTest, NodesStartingAtOnceAllOpenAnEmptyDatabase)
{
	store_.reset();
	for (int round = 0; round < 5; ++round) {
		PgClient admin(db_);
		ASSERT_EQ(admin.value("DROP TABLE IF EXISTS accounts, buddies, offline, requests, ymsgd_schema"), "");
		constexpr int kNodes = 8;
		PgStore nodes[kNodes];
		bool opened[kNodes] = {};
		std::vector<std::thread> starting;
		for (int i = 0; i < kNodes; ++i)
			starting.emplace_back([&, i] { opened[i] = nodes[i].open(db_); });
		for (std::thread &t : starting)
			t.join();
		for (int i = 0; i < kNodes; ++i)
			EXPECT_TRUE(opened[i]) << nodes[i].error();
		EXPECT_EQ(admin.value("SELECT version FROM ymsgd_schema"), "3");
	}
}

// A database of the schema before tags, as an older ymsgd left it: its rows stay, without a tag, and tagged
// ones can be stored.
TEST_P(PgStoreTest, AnOlderDatabaseKeepsItsRowsAndGainsTags)
{
	store_.reset();
	PgClient admin(db_);
	ASSERT_EQ(admin.value("DROP TABLE IF EXISTS accounts, buddies, offline, requests, ymsgd_schema"), "");
	ASSERT_EQ(admin.value("CREATE TABLE offline (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
			      " to_lc text NOT NULL, to_id text NOT NULL, from_id text NOT NULL, text bytea NOT NULL,"
			      " sent bigint NOT NULL, utf8 bytea NOT NULL);"
			      "CREATE TABLE ymsgd_schema (one boolean PRIMARY KEY DEFAULT true CHECK (one),"
			      " version integer NOT NULL);"
			      "INSERT INTO ymsgd_schema (version) VALUES (2);"
			      "INSERT INTO offline (to_lc, to_id, from_id, text, sent, utf8)"
			      " VALUES ('bob', 'bob', 'carol', 'old', 1, '0')"),
		  "");
	reopen();
	EXPECT_EQ(admin.value("SELECT version FROM ymsgd_schema"), "3");
	ASSERT_TRUE(s().begin());
	ASSERT_TRUE(s().add_offline("bob", "bob", "carol", "new", "0", 2, "n/1/0")) << s().error();
	ASSERT_TRUE(s().commit());
	auto rows = s().offline("bob", 0, 10);
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].text + ":" + rows[0].live_id, "old:");
	EXPECT_EQ(rows[1].text + ":" + rows[1].live_id, "new:n/1/0");
	// Opened again, nothing is added twice.
	reopen();
	EXPECT_EQ(s().offline("bob", 0, 10).size(), 2u);
}

TEST(PrintableDb, HidesEveryPasswordOfAUrlAndLeavesFilesAlone)
{
	const struct {
		const char *db, *shown;
	} cases[] = {
		{"/var/lib/ymsgd/ymsgd.db", "/var/lib/ymsgd/ymsgd.db"},
		{"pass:word@x.db", "pass:word@x.db"},
		{"postgresql://u:secret@host:5432/db", "postgresql://u:***@host:5432/db"},
		{"postgres://u:s%40cret@host/db", "postgres://u:***@host/db"},
		{"postgresql://u@host/db", "postgresql://u@host/db"},
		{"postgresql://host/db?user=a@b", "postgresql://host/db?user=a@b"},
		{"postgresql:///db?host=/run&password=secret&user=u", "postgresql:///db?host=/run&password=***&user=u"},
		{"postgresql:///db?%70assword=secret", "postgresql:///db?%70assword=***"},
		{"postgresql://u:a@h/db?password=b&password=c", "postgresql://u:***@h/db?password=***&password=***"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(printable_db(c.db), c.shown) << c.db;
}

// A database of the first schema, as an older ymsgd left it: its rows stay, requests and tags are added.
TEST(SqliteStoreTest, AnOlderDatabaseOpensWithItsRowsAndWithoutRequestsOrTags)
{
	char tmpl[] = "/tmp/ymsgd-store-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl, path = dir + "/old.db";
	SqliteStore s;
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
	EXPECT_EQ(rows_of(s.list("ann")), std::vector<std::string>{"F:ben"});
	EXPECT_EQ(s.offline("ben", 0, 10).size(), 1u);
	EXPECT_EQ(s.take_request("ann", "ben"), 0);
	ASSERT_TRUE(s.begin());
	ASSERT_TRUE(s.add_request("ann", "ben"));
	ASSERT_TRUE(s.add_offline("ben", "ben", "Ann", "tagged", "1", 2, "n/1/0")) << s.error();
	ASSERT_TRUE(s.commit());
	s.close();
	ASSERT_TRUE(s.open(path, 1000)) << s.error();
	EXPECT_EQ(s.take_request("ann", "ben"), 1);
	auto rows = s.offline("ben", 0, 10);
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].text + ":" + rows[0].live_id, "hi:");
	EXPECT_EQ(rows[1].text + ":" + rows[1].live_id, "tagged:n/1/0");
	s.close();
	ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
