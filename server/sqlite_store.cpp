// The SQLite store: schema, pragmas and every query, each a prepared statement with bound parameters.
#include "sqlite_store.h"

#include <sqlite3.h>

#include "names.h"

namespace ymsgd {

Stmt::~Stmt() { finalize(); }

// Finalizing first lets one Stmt be prepared again without leaking the old statement. The
// persistent flag tells SQLite that the statement will be kept and reused.
bool Stmt::prepare(sqlite3 *db, const char *sql)
{
	finalize();
	return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive until
// the statement is reset. A failed bind is only remembered in failed_, which lets calls be chained
// and checked once by row() or run().
Stmt &Stmt::bind(int i, std::string_view text)
{
	// A null pointer would bind SQL NULL, which NOT NULL columns refuse and "=" never matches; ""
	// binds an empty text instead.
	if (sqlite3_bind_text(s_, i, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_STATIC) !=
	    SQLITE_OK)
		failed_ = true;
	return *this;
}

// Same lifetime rule as bind for text, but the value is stored as a BLOB, whose length() in SQL
// counts bytes rather than characters.
Stmt &Stmt::bind_blob(int i, std::string_view bytes)
{
	if (sqlite3_bind_blob(s_, i, bytes.data() ? bytes.data() : "", static_cast<int>(bytes.size()), SQLITE_STATIC) !=
	    SQLITE_OK)
		failed_ = true;
	return *this;
}

Stmt &Stmt::bind(int i, int64_t v)
{
	if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK)
		failed_ = true;
	return *this;
}

// False means either the end of the rows or an error, and failed() tells which, until reset()
// clears it. After a failed bind the statement is not stepped at all, so it cannot run with a
// parameter missing.
bool Stmt::row()
{
	if (failed_)
		return false;
	int rc = sqlite3_step(s_);
	if (rc == SQLITE_ROW)
		return true;
	if (rc != SQLITE_DONE)
		failed_ = true;
	return false;
}

bool Stmt::run()
{
	while (row()) {
	}
	// Read before reset(), which clears the flag.
	bool ok = !failed_;
	reset();
	return ok;
}

// Copies the value, as SQLite's pointer is valid only until the next step or reset. Taking the
// length from SQLite keeps embedded zero bytes; NULL and an empty value both come back as an empty
// string.
std::string Stmt::text(int col) const
{
	const void *p = sqlite3_column_blob(s_, col);
	int n = sqlite3_column_bytes(s_, col);
	return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
}

int64_t Stmt::integer(int col) const { return sqlite3_column_int64(s_, col); }

// Needed after every use: it ends the statement's read, drops the pointers to the caller's bound
// memory and clears failed_ for the next run.
void Stmt::reset()
{
	sqlite3_reset(s_);
	sqlite3_clear_bindings(s_);
	failed_ = false;
}

// May be called repeatedly, since SQLite ignores a null statement.
void Stmt::finalize()
{
	sqlite3_finalize(s_);
	s_ = nullptr;
	failed_ = false;
}

SqliteStore::~SqliteStore() { close(); }

// Returns false so that callers can write "run() || fail(...)". The message is that of the
// connection's latest failed call, so it must be fetched before another statement runs.
bool SqliteStore::fail(const char *what)
{
	error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
	return false;
}

bool SqliteStore::exec(const char *sql)
{
	char *msg = nullptr;
	if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
		return true;
	error_ = msg ? msg : sqlite3_errmsg(db_);
	sqlite3_free(msg);
	return false;
}

// Runs at each open: IF NOT EXISTS makes it harmless on an existing database, and the transaction
// makes the schema change whole or not at all. BEGIN IMMEDIATE takes the write lock first, so
// another process cannot alter the tables between the column check and the ALTER.
bool SqliteStore::create_schema()
{
	static constexpr const char *kSchema[] = {
		"CREATE TABLE IF NOT EXISTS accounts ("
		" id_lc TEXT PRIMARY KEY, id TEXT NOT NULL, p TEXT NOT NULL, c TEXT NOT NULL,"
		" locked INTEGER NOT NULL DEFAULT 0, echo INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID",
		// pos gives the stored order of a list.
		"CREATE TABLE IF NOT EXISTS buddies ("
		" pos INTEGER PRIMARY KEY, owner_lc TEXT NOT NULL, grp TEXT NOT NULL, grp_lc TEXT NOT NULL,"
		" buddy TEXT NOT NULL, buddy_lc TEXT NOT NULL, UNIQUE (owner_lc, grp_lc, buddy_lc))",
		"CREATE INDEX IF NOT EXISTS buddies_by_buddy ON buddies (buddy_lc, owner_lc)",
		"CREATE TABLE IF NOT EXISTS offline ("
		" id INTEGER PRIMARY KEY, to_lc TEXT NOT NULL, to_id TEXT NOT NULL, from_id TEXT NOT NULL,"
		" text BLOB NOT NULL, sent INTEGER NOT NULL, utf8 TEXT NOT NULL, live_id TEXT)",
		"CREATE INDEX IF NOT EXISTS offline_by_to ON offline (to_lc, id)",
		// Added in version 2: lists stored before it have no requests awaiting an answer.
		"CREATE TABLE IF NOT EXISTS requests ("
		" from_lc TEXT NOT NULL, to_lc TEXT NOT NULL,"
		" PRIMARY KEY (from_lc, to_lc)) WITHOUT ROWID",
		"CREATE INDEX IF NOT EXISTS requests_by_to ON requests (to_lc)",
		"PRAGMA user_version = 3",
	};
	if (!exec("BEGIN IMMEDIATE"))
		return false;
	for (const char *sql : kSchema)
		if (!exec(sql)) {
			// A successful exec leaves error_ alone, so the failed statement's message survives
			// the rollback.
			exec("ROLLBACK");
			return false;
		}
	if (!add_live_ids()) {
		exec("ROLLBACK");
		return false;
	}
	return exec("COMMIT");
}

// Added in version 3: an offline table made before it gains the column, its rows without a tag.
bool SqliteStore::add_live_ids()
{
	Stmt has;
	if (!has.prepare(db_, "SELECT count(*) FROM pragma_table_info('offline') WHERE name = 'live_id'") || !has.row())
		return fail("read the schema");
	// A table just created by create_schema already has the column, and adding it twice would be
	// an error, hence the check.
	bool absent = has.integer(0) == 0;
	// Ends the SELECT before ALTER TABLE changes the schema it reads.
	has.finalize();
	return !absent || exec("ALTER TABLE offline ADD COLUMN live_id TEXT");
}

// The order matters: the busy timeout comes before the steps that take locks, and the tables must
// exist before statements naming them can be prepared. Each failure sets error_ and closes again,
// leaving db_ null. With NOMUTEX, SQLite does no locking for the connection, so two threads must
// not use it at once.
bool SqliteStore::open(const std::string &path, int busy_ms)
{
	close();
	if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
			    nullptr) != SQLITE_OK) {
		// SQLite usually hands back a connection even when opening fails; fail() reads the reason
		// from it before close() frees it.
		fail(("cannot open " + path).c_str());
		close();
		return false;
	}
	sqlite3_busy_timeout(db_, busy_ms);
	sqlite3_stmt *mode = nullptr;
	bool wal = false;
	if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &mode, nullptr) == SQLITE_OK &&
	    sqlite3_step(mode) == SQLITE_ROW) {
		const unsigned char *m = sqlite3_column_text(mode, 0);
		wal = m && std::string_view(reinterpret_cast<const char *>(m)) == "wal";
	}
	sqlite3_finalize(mode);
	if (!wal) {
		fail(("cannot use write-ahead logging on " + path).c_str());
		close();
		return false;
	}
	// Under write-ahead logging, NORMAL does not sync at each commit: a power cut can lose the
	// latest commits but does not corrupt the database.
	if (!exec("PRAGMA synchronous = NORMAL") || !create_schema()) {
		error_ = path + ": " + error_;
		close();
		return false;
	}
	// A statement added here must also join the list in close(), or sqlite3_close refuses to close
	// the connection while it is open.
	struct {
		Stmt &s;
		const char *sql;
	} stmts[] = {
		{begin_, "BEGIN IMMEDIATE"},
		{commit_, "COMMIT"},
		{rollback_, "ROLLBACK"},
		{account_, "SELECT id, p, c, locked, echo FROM accounts WHERE id_lc = ?1"},
		{account_id_, "SELECT id FROM accounts WHERE id_lc = ?1"},
		{has_accounts_, "SELECT EXISTS (SELECT 1 FROM accounts)"},
		{add_account_, "INSERT INTO accounts (id_lc, id, p, c, echo) VALUES (?1, ?2, ?3, ?4, ?5)"},
		{set_password_, "UPDATE accounts SET p = ?2, c = ?3 WHERE id_lc = ?1"},
		{set_locked_, "UPDATE accounts SET locked = ?2 WHERE id_lc = ?1"},
		{set_echo_, "UPDATE accounts SET echo = 1, p = ?2, c = ?3 WHERE id_lc = ?1"},
		{del_account_, "DELETE FROM accounts WHERE id_lc = ?1"},
		{del_owned_, "DELETE FROM buddies WHERE owner_lc = ?1"},
		{del_naming_, "DELETE FROM buddies WHERE buddy_lc = ?1"},
		{del_inbox_, "DELETE FROM offline WHERE to_lc = ?1"},
		{echo_accounts_, "SELECT id FROM accounts WHERE echo != 0"},
		{list_, "SELECT b.grp, COALESCE(a.id, b.buddy), b.buddy_lc FROM buddies b"
			" LEFT JOIN accounts a ON a.id_lc = b.buddy_lc WHERE b.owner_lc = ?1 ORDER BY b.pos"},
		{watchers_, "SELECT DISTINCT owner_lc FROM buddies WHERE buddy_lc = ?1"},
		{group_spelling_, "SELECT grp FROM buddies WHERE owner_lc = ?1 AND grp_lc = ?2 LIMIT 1"},
		{listed_, "SELECT 1 FROM buddies WHERE owner_lc = ?1 AND grp_lc = ?2 AND buddy_lc = ?3"},
		{add_buddy_, "INSERT INTO buddies (owner_lc, grp, grp_lc, buddy, buddy_lc) VALUES (?1, ?2, ?3, ?4, ?5)"},
		{remove_buddy_, "DELETE FROM buddies WHERE owner_lc = ?1 AND grp_lc = ?2 AND buddy_lc = ?3"},
		{remove_everywhere_, "DELETE FROM buddies WHERE owner_lc = ?1 AND buddy_lc = ?2"},
		{add_request_, "INSERT OR IGNORE INTO requests (from_lc, to_lc) VALUES (?1, ?2)"},
		{take_request_, "DELETE FROM requests WHERE from_lc = ?1 AND to_lc = ?2"},
		{drop_unlisted_request_, "DELETE FROM requests WHERE from_lc = ?1 AND to_lc = ?2 AND NOT EXISTS"
					 " (SELECT 1 FROM buddies WHERE owner_lc = ?1 AND buddy_lc = ?2)"},
		{del_requests_, "DELETE FROM requests WHERE from_lc = ?1 OR to_lc = ?1"},
		{add_offline_, "INSERT INTO offline (to_lc, to_id, from_id, text, sent, utf8, live_id)"
			       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULLIF(?7, ''))"},
		{offline_, "SELECT id, from_id, to_id, text, sent, utf8, live_id FROM offline"
			   " WHERE to_lc = ?1 AND id > ?2 ORDER BY id LIMIT ?3"},
		{delete_offline_, "DELETE FROM offline WHERE to_lc = ?1 AND id <= ?2"},
		{offline_usage_, "SELECT count(*), coalesce(sum(length(text)), 0) FROM offline WHERE to_lc = ?1"},
	};
	for (auto &[s, sql] : stmts)
		if (!s.prepare(db_, sql)) {
			fail(sql);
			close();
			return false;
		}
	return true;
}

// Does nothing when already closed. An open transaction is rolled back, not committed, so whoever
// wants its writes must call commit() first.
void SqliteStore::close()
{
	if (!db_)
		return;
	if (in_txn_)
		rollback();
	// Statements must be finalized before the connection closes.
	for (Stmt *s : {&begin_, &commit_, &rollback_, &account_, &account_id_, &has_accounts_, &add_account_, &set_password_,
			&set_locked_, &set_echo_, &del_account_, &del_owned_, &del_naming_, &del_inbox_, &echo_accounts_, &list_,
			&watchers_, &group_spelling_, &listed_, &add_buddy_, &remove_buddy_, &remove_everywhere_,
			&add_request_, &take_request_, &drop_unlisted_request_, &del_requests_,
			&add_offline_, &offline_, &delete_offline_, &offline_usage_})
		s->finalize();
	sqlite3_close(db_);
	db_ = nullptr;
}

// A call inside an open transaction joins it rather than nesting. The query methods below do not
// call this themselves: outside a transaction each of their statements commits on its own.
bool SqliteStore::begin()
{
	if (in_txn_)
		return true;
	if (!begin_.run())
		return fail("begin");
	in_txn_ = true;
	return true;
}

// False means that everything since begin() is gone, which is why Server::commit then bounces the
// pending offline messages. Without an open transaction there is nothing to lose, and it returns
// true.
bool SqliteStore::commit()
{
	if (!in_txn_)
		return true;
	if (!commit_.run()) {
		// Before the rollback, whose own statement would replace SQLite's error message.
		fail("commit");
		rollback();
		return false;
	}
	in_txn_ = false;
	return true;
}

// The result is ignored because SQLite may already have rolled back by itself after an error, and
// ROLLBACK then fails; in either case no transaction is left.
void SqliteStore::rollback()
{
	if (!in_txn_)
		return;
	rollback_.run();
	in_txn_ = false;
}

// Three outcomes: a row, no row with failed unset (no such account), or failed set with the reason
// in error_. The id must already be in lower case, as it is compared with the key as it stands.
Lookup<Account> SqliteStore::account(std::string_view id_lc)
{
	account_.bind(1, id_lc);
	Lookup<Account> a;
	if (account_.row())
		a.row = Account{account_.text(0), {account_.text(1), account_.text(2)}, account_.integer(3) != 0,
				account_.integer(4) != 0};
	else if ((a.failed = account_.failed()))
		fail("look up account");
	account_.reset();
	return a;
}

Lookup<std::string> SqliteStore::account_id(std::string_view id_lc)
{
	account_id_.bind(1, id_lc);
	Lookup<std::string> id;
	if (account_id_.row())
		id.row = account_id_.text(0);
	else if ((id.failed = account_id_.failed()))
		fail("look up account");
	account_id_.reset();
	return id;
}

// SELECT EXISTS yields a row even for an empty table, so no row means an error, returned as
// nullopt rather than false.
std::optional<bool> SqliteStore::has_accounts()
{
	std::optional<bool> any;
	if (has_accounts_.row())
		any = has_accounts_.integer(0) != 0;
	else
		fail("count accounts");
	has_accounts_.reset();
	return any;
}

// Uses statements of its own, finalized on return. When it returns false, out may already hold
// part of the rows.
bool SqliteStore::read_all(StoredRows &out)
{
	Stmt accounts, buddies, requests, offline;
	if (!accounts.prepare(db_, "SELECT id, p, c, locked, echo FROM accounts ORDER BY id_lc") ||
	    !buddies.prepare(db_, "SELECT owner_lc, grp, buddy FROM buddies ORDER BY pos") ||
	    !requests.prepare(db_, "SELECT from_lc, to_lc FROM requests ORDER BY from_lc, to_lc") ||
	    !offline.prepare(db_, "SELECT id, from_id, to_id, text, sent, utf8, live_id FROM offline ORDER BY id"))
		return fail("read the store");
	while (accounts.row())
		out.accounts.push_back(Account{accounts.text(0), {accounts.text(1), accounts.text(2)},
					       accounts.integer(3) != 0, accounts.integer(4) != 0});
	while (buddies.row())
		out.buddies.push_back({buddies.text(0), buddies.text(1), buddies.text(2)});
	while (requests.row())
		out.requests.emplace_back(requests.text(0), requests.text(1));
	// utf8 (column 5) goes before sent (column 4), as the row's fields are ordered, not the
	// SELECT's columns.
	while (offline.row())
		out.offline.push_back({offline.integer(0), offline.text(1), offline.text(2), offline.text(3),
				       offline.text(5), offline.integer(4), offline.text(6)});
	// The loops above end alike on an error and on the last row, so only this check tells a
	// complete copy from a cut one.
	for (Stmt *s : {&accounts, &buddies, &requests, &offline})
		if (s->failed())
			return fail("read the store");
	return true;
}

// The lower-case id is the primary key, so adding "Ann" when "ann" exists fails. It sits in a
// named local because the binding keeps a pointer to it until run() is done.
bool SqliteStore::add_account(std::string_view id, const ymsg::PasswordHashes &h, bool echo)
{
	std::string lc = lower(id);
	return add_account_.bind(1, lc).bind(2, id).bind(3, h.p).bind(4, h.c).bind(5, int64_t{echo}).run() ||
	       fail("add account");
}

// True means the statement ran, not that the account exists: an unknown id updates no rows and
// still succeeds. set_locked and set_echo behave alike.
bool SqliteStore::set_password(std::string_view id_lc, const ymsg::PasswordHashes &h)
{
	return set_password_.bind(1, id_lc).bind(2, h.p).bind(3, h.c).run() || fail("set password");
}

bool SqliteStore::set_locked(std::string_view id_lc, bool locked)
{
	return set_locked_.bind(1, id_lc).bind(2, int64_t{locked}).run() || fail("lock");
}

// Also removes the id from other users' lists and its requests in both directions; messages it
// sent that still wait for others stay. It stops at the first failure with the earlier deletions
// done, so only a surrounding transaction makes it all or nothing.
bool SqliteStore::delete_account(std::string_view id_lc)
{
	for (Stmt *s : {&del_account_, &del_owned_, &del_naming_, &del_inbox_, &del_requests_})
		if (!s->bind(1, id_lc).run())
			return fail("delete account");
	return true;
}

bool SqliteStore::set_echo(std::string_view id_lc, const ymsg::PasswordHashes &h)
{
	return set_echo_.bind(1, id_lc).bind(2, h.p).bind(3, h.c).run() || fail("make echo");
}

std::vector<std::string> SqliteStore::echo_accounts()
{
	std::vector<std::string> ids;
	while (echo_accounts_.row())
		ids.push_back(echo_accounts_.text(0));
	echo_accounts_.reset();
	return ids;
}

// Shows each buddy as its account spells it now, or as it was typed when added if no such account
// exists.
std::vector<ListRow> SqliteStore::list(std::string_view owner_lc)
{
	std::vector<ListRow> rows;
	list_.bind(1, owner_lc);
	while (list_.row())
		rows.push_back({list_.text(0), list_.text(1), list_.text(2)});
	list_.reset();
	return rows;
}

// DISTINCT because an owner may have the same buddy in several groups.
std::vector<std::string> SqliteStore::watchers(std::string_view buddy_lc)
{
	std::vector<std::string> owners;
	watchers_.bind(1, buddy_lc);
	while (watchers_.row())
		owners.push_back(watchers_.text(0));
	watchers_.reset();
	return owners;
}

// An existing group's spelling wins: adding to "friends" when the owner has "Friends" stores
// "Friends" and reports it through group_out, which is filled whatever the result.
AddResult SqliteStore::add_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy,
			   std::string *group_out)
{
	std::string grp_lc = lower(group), buddy_lc = lower(buddy);
	std::string grp(group);
	group_spelling_.bind(1, owner_lc).bind(2, grp_lc);
	if (group_spelling_.row())
		grp = group_spelling_.text(0);
	// Saved before the reset clears it; both lookups are then judged together, so an error is not
	// taken for "not listed".
	bool failed = group_spelling_.failed();
	group_spelling_.reset();
	if (group_out)
		*group_out = grp;
	// Looked up first because the table's UNIQUE rule would turn a duplicate into a failed insert,
	// indistinguishable from a real error. The same buddy in another group is no duplicate.
	listed_.bind(1, owner_lc).bind(2, grp_lc).bind(3, buddy_lc);
	bool listed = listed_.row();
	failed = failed || listed_.failed();
	listed_.reset();
	if (failed) {
		fail("list lookup");
		return AddResult::failed;
	}
	if (listed)
		return AddResult::listed;
	if (!add_buddy_.bind(1, owner_lc).bind(2, grp).bind(3, grp_lc).bind(4, buddy).bind(5, buddy_lc).run()) {
		fail("add buddy");
		return AddResult::failed;
	}
	return AddResult::added;
}

// Returns the rows removed, 0 when the buddy was not in that group, or -1 on error. The owner's
// open request to the buddy goes only with the last listing: with bob in Friends and Work,
// removing him from Friends keeps it, and removing him from Work then drops it.
int SqliteStore::remove_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy_lc)
{
	std::string grp_lc = lower(group);
	if (!remove_buddy_.bind(1, owner_lc).bind(2, grp_lc).bind(3, buddy_lc).run()) {
		fail("remove buddy");
		return -1;
	}
	// Read now, because the next DELETE would overwrite the count if it ran first.
	int removed = sqlite3_changes(db_);
	if (!drop_unlisted_request_.bind(1, owner_lc).bind(2, buddy_lc).run()) {
		fail("remove buddy");
		return -1;
	}
	return removed;
}

// Returns how many groups held the buddy, or -1 on error. Unlike remove_buddy, it leaves the
// requests table alone.
int SqliteStore::remove_everywhere(std::string_view owner_lc, std::string_view buddy_lc)
{
	if (!remove_everywhere_.bind(1, owner_lc).bind(2, buddy_lc).run()) {
		fail("remove buddy");
		return -1;
	}
	return sqlite3_changes(db_);
}

// Asking again while a request is open succeeds and keeps the single row.
bool SqliteStore::add_request(std::string_view from_lc, std::string_view to_lc)
{
	return add_request_.bind(1, from_lc).bind(2, to_lc).run() || fail("record add request");
}

// Checks and clears in one DELETE: 1 when a request was waiting, 0 when none was, -1 on error. A
// second call for the same pair therefore gets 0.
int SqliteStore::take_request(std::string_view from_lc, std::string_view to_lc)
{
	if (!take_request_.bind(1, from_lc).bind(2, to_lc).run()) {
		fail("answer add request");
		return -1;
	}
	return sqlite3_changes(db_);
}

// The body is bound as a blob so that offline_usage measures it in bytes. An empty live_id is
// stored as NULL, which Stmt::text reads back as empty.
bool SqliteStore::add_offline(std::string_view to_lc, std::string_view to, std::string_view from, std::string_view text,
			std::string_view utf8, int64_t sent, std::string_view live_id)
{
	return add_offline_.bind(1, to_lc).bind(2, to).bind(3, from).bind_blob(4, text).bind(5, sent).bind(6, utf8)
		       .bind(7, live_id)
		       .run() ||
	       fail("store offline message");
}

// Pages by id: the caller passes the last id it got as after_id. With ids 3, 7, 9 and limit 2,
// after 0 gives 3 and 7, and after 7 gives 9. On an error the rows read so far are returned and
// error_ is set.
std::vector<OfflineRow> SqliteStore::offline(std::string_view to_lc, int64_t after_id, int limit)
{
	std::vector<OfflineRow> rows;
	offline_.bind(1, to_lc).bind(2, after_id).bind(3, int64_t{limit});
	while (offline_.row())
		rows.push_back({offline_.integer(0), offline_.text(1), offline_.text(2), offline_.text(3),
				offline_.text(5), offline_.integer(4), offline_.text(6)});
	if (offline_.failed())
		fail("read offline messages");
	offline_.reset();
	return rows;
}

// Includes upto_id itself. Because offline() reads in id order, an OfflinePacket's last_id covers
// all of its rows, while rows with higher ids stay.
bool SqliteStore::delete_offline(std::string_view to_lc, int64_t upto_id)
{
	return delete_offline_.bind(1, to_lc).bind(2, upto_id).run() || fail("delete offline messages");
}

// The aggregate yields a row even with nothing waiting, giving 0 and 0 (coalesce replaces the NULL
// sum), so nullopt means an error. Only the message bodies count towards the bytes, not the utf8
// field or the names.
std::optional<OfflineUsage> SqliteStore::offline_usage(std::string_view to_lc)
{
	std::optional<OfflineUsage> u;
	if (offline_usage_.bind(1, to_lc).row())
		u = OfflineUsage{offline_usage_.integer(0), offline_usage_.integer(1)};
	else
		fail("count offline messages");
	offline_usage_.reset();
	return u;
}

} // namespace ymsgd
