// The PostgreSQL store: its schema and every query, each a statement prepared on every connection.
#include "pg_store.h"

#include "names.h"

namespace ymsgd {

namespace {

// Every node creating the schema at once takes this lock first.
constexpr const char *kSchemaLock = "SELECT pg_advisory_xact_lock(5050424453)";
// The version this code writes and the newest it accepts: create_schema() refuses a database that
// holds a higher one. The INSERT and the UPDATE in kSchema spell the same number out, so all three
// change together.
constexpr int kSchemaVersion = 3;

// What a client sends is bytes: groups, texts and the utf8 flag are bytea, so no encoding check can
// refuse them (and fail the rest of the turn's transaction).
constexpr PgStatement kStatements[] = {
	{"account", "SELECT id, p, c, locked, echo FROM accounts WHERE id_lc = $1"},
	{"account_id", "SELECT id FROM accounts WHERE id_lc = $1"},
	{"has_accounts", "SELECT EXISTS (SELECT 1 FROM accounts)"},
	{"add_account", "INSERT INTO accounts (id_lc, id, p, c, echo) VALUES ($1, $2, $3, $4, $5)"
			" ON CONFLICT DO NOTHING"},
	{"set_password", "UPDATE accounts SET p = $2, c = $3 WHERE id_lc = $1"},
	{"set_locked", "UPDATE accounts SET locked = $2 WHERE id_lc = $1"},
	{"set_echo", "UPDATE accounts SET echo = true, p = $2, c = $3 WHERE id_lc = $1"},
	{"del_account", "DELETE FROM accounts WHERE id_lc = $1"},
	{"del_owned", "DELETE FROM buddies WHERE owner_lc = $1"},
	{"del_naming", "DELETE FROM buddies WHERE buddy_lc = $1"},
	{"del_inbox", "DELETE FROM offline WHERE to_lc = $1"},
	{"del_requests", "DELETE FROM requests WHERE from_lc = $1 OR to_lc = $1"},
	{"echo_accounts", "SELECT id FROM accounts WHERE echo"},
	{"list", "SELECT b.grp, COALESCE(a.id, b.buddy), b.buddy_lc FROM buddies b"
		 " LEFT JOIN accounts a ON a.id_lc = b.buddy_lc WHERE b.owner_lc = $1 ORDER BY b.pos"},
	{"watchers", "SELECT DISTINCT owner_lc FROM buddies WHERE buddy_lc = $1"},
	{"group_spelling", "SELECT grp FROM buddies WHERE owner_lc = $1 AND grp_lc = $2 ORDER BY pos LIMIT 1"},
	{"listed", "SELECT 1 FROM buddies WHERE owner_lc = $1 AND grp_lc = $2 AND buddy_lc = $3"},
	{"add_buddy", "INSERT INTO buddies (owner_lc, grp, grp_lc, buddy, buddy_lc) VALUES ($1, $2, $3, $4, $5)"
		      " ON CONFLICT DO NOTHING"},
	{"remove_buddy", "DELETE FROM buddies WHERE owner_lc = $1 AND grp_lc = $2 AND buddy_lc = $3"},
	{"remove_everywhere", "DELETE FROM buddies WHERE owner_lc = $1 AND buddy_lc = $2"},
	{"add_request", "INSERT INTO requests (from_lc, to_lc) VALUES ($1, $2) ON CONFLICT DO NOTHING"},
	{"take_request", "DELETE FROM requests WHERE from_lc = $1 AND to_lc = $2"},
	{"drop_unlisted_request", "DELETE FROM requests WHERE from_lc = $1 AND to_lc = $2 AND NOT EXISTS"
				  " (SELECT 1 FROM buddies WHERE owner_lc = $1 AND buddy_lc = $2)"},
	{"lock_inbox", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))"},
	{"add_offline", "INSERT INTO offline (to_lc, to_id, from_id, text, sent, utf8, live_id)"
			" VALUES ($1, $2, $3, $4, $5, $6, NULLIF($7, ''))"},
	{"offline", "SELECT id, from_id, to_id, text, sent, utf8, COALESCE(live_id, '') FROM offline"
		    " WHERE to_lc = $1 AND id > $2 ORDER BY id LIMIT $3"},
	{"delete_offline", "DELETE FROM offline WHERE to_lc = $1 AND id <= $2"},
	{"offline_usage", "SELECT count(*), COALESCE(sum(length(text)), 0) FROM offline WHERE to_lc = $1"},
};

// Run in order, in one transaction, at every open, so each statement must do no harm on a database
// that already has it. The INSERT leaves an existing version row alone; the last UPDATE then
// raises an older one but never lowers a newer one, which create_schema() still has to see.
constexpr const char *kSchema[] = {
	"CREATE TABLE IF NOT EXISTS accounts ("
	" id_lc text PRIMARY KEY, id text NOT NULL, p text NOT NULL, c text NOT NULL,"
	" locked boolean NOT NULL DEFAULT false, echo boolean NOT NULL DEFAULT false)",
	// pos gives the stored order of a list.
	"CREATE TABLE IF NOT EXISTS buddies ("
	" pos bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, owner_lc text NOT NULL, grp bytea NOT NULL,"
	" grp_lc bytea NOT NULL, buddy text NOT NULL, buddy_lc text NOT NULL, UNIQUE (owner_lc, grp_lc, buddy_lc))",
	"CREATE INDEX IF NOT EXISTS buddies_by_buddy ON buddies (buddy_lc, owner_lc)",
	"CREATE TABLE IF NOT EXISTS offline ("
	" id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, to_lc text NOT NULL, to_id text NOT NULL,"
	" from_id text NOT NULL, text bytea NOT NULL, sent bigint NOT NULL, utf8 bytea NOT NULL, live_id text)",
	"CREATE INDEX IF NOT EXISTS offline_by_to ON offline (to_lc, id)",
	"CREATE TABLE IF NOT EXISTS requests ("
	" from_lc text NOT NULL, to_lc text NOT NULL, PRIMARY KEY (from_lc, to_lc))",
	"CREATE INDEX IF NOT EXISTS requests_by_to ON requests (to_lc)",
	"CREATE TABLE IF NOT EXISTS ymsgd_schema ("
	" one boolean PRIMARY KEY DEFAULT true CHECK (one), version integer NOT NULL)",
	"INSERT INTO ymsgd_schema (version) VALUES (3) ON CONFLICT DO NOTHING",
	// Added in version 3: an offline table made before it gains the column, its rows without a tag.
	"ALTER TABLE offline ADD COLUMN IF NOT EXISTS live_id text",
	"UPDATE ymsgd_schema SET version = 3 WHERE version < 3",
};

} // namespace

// A login reads the account and then, with nothing written between, its list, its first batch of offline
// messages and its watchers: one round trip for the four rather than four, which bounded a node's logins.
struct PgStore::LoginReads {
	std::string id_lc;
	uint64_t at; // the link's count of calls when they were read
	// Each is emptied when taken, so it serves one read only.
	std::optional<PgResult> list, offline, watchers;
};

PgStore::PgStore() : link_(kStatements, error_) {}
// Defined here, where LoginReads is complete, since destroying login_reads_ needs its full type.
PgStore::~PgStore() = default;

// Gives the account's row and keeps the other three results for login_read(). Empty when the
// pipeline could not be run; account() then asks for the account alone, and the later reads go to
// the database too.
PgResult PgStore::account_with_login_reads(std::string_view id_lc)
{
	// Dropped first, so that a failed pipeline leaves no older reads behind.
	login_reads_.reset();
	// Results come back in this order: got[0] is the account, got[1] to got[3] the list, the
	// offline messages and the watchers. The offline parameters must match what offline() tests
	// for before it uses the kept batch.
	const PgCall calls[] = {{"account", {id_lc}},
				{"list", {id_lc}},
				{"offline", {id_lc, int64_t{0}, int64_t{kOfflineBatch}}},
				{"watchers", {id_lc}}};
	std::vector<PgResult> got;
	if (!link_.run_together(calls, got))
		return PgResult();
	// The count is taken after the pipeline, which adds one to it: from 7 it goes to 8, and 8 is
	// kept. Reads served from here leave it at 8; a write, or the BEGIN of a new transaction,
	// makes it 9 and the kept reads no longer count.
	login_reads_.reset(new LoginReads{std::string(id_lc), link_.calls(), std::move(got[1]), std::move(got[2]),
					  std::move(got[3])});
	return std::move(got[0]);
}

// Hands over one kept result, chosen by member pointer, if it is for the same id and the link made
// no call since; otherwise nothing, and the caller runs the query itself.
std::optional<PgResult> PgStore::login_read(std::optional<PgResult> LoginReads::*which, std::string_view id_lc)
{
	LoginReads *kept = login_reads_.get();
	if (!kept || kept->id_lc != id_lc || kept->at != link_.calls() || !(kept->*which))
		return std::nullopt;
	// Moving out leaves the optional engaged around an empty result. Without the reset after it, a
	// second read would take that for an answer with no rows.
	std::optional<PgResult> r = std::move(kept->*which);
	(kept->*which).reset();
	return r;
}

bool PgStore::open(const std::string &url)
{
	// The order matters: PostgreSQL checks a statement's tables and columns when it is prepared,
	// so the schema must be there before prepare().
	if (!link_.connect(url) || !create_schema() || !link_.prepare()) {
		error_ = printable_db(url) + ": " + error_;
		close();
		return false;
	}
	return true;
}

// Uses exec() with plain BEGIN and COMMIT, as nothing is prepared yet. The link does not count
// this as its transaction, so each failure path here has to send ROLLBACK itself.
bool PgStore::create_schema()
{
	// The lock is held until the transaction ends: a second node waits here, then finds the tables
	// made. IF NOT EXISTS alone does not keep two concurrent creations from colliding.
	if (!link_.exec("BEGIN") || !link_.exec(kSchemaLock)) {
		link_.exec("ROLLBACK");
		return false;
	}
	for (const char *sql : kSchema)
		if (!link_.exec(sql)) {
			// Saved because a ROLLBACK that fails as well, say on a broken connection, would
			// overwrite the reason.
			std::string why = error_;
			link_.exec("ROLLBACK");
			error_ = why;
			return false;
		}
	PgResult v = link_.exec("SELECT version FROM ymsgd_schema");
	if (!v || v.rows() != 1) {
		if (v)
			error_ = "ymsgd_schema holds no version";
		link_.exec("ROLLBACK");
		return false;
	}
	// An older version was raised by the statements above, so only a newer one can differ here: 4
	// is refused, and the rollback undoes what this open changed.
	if (int64_t version = v.integer(0, 0); version > kSchemaVersion) {
		link_.exec("ROLLBACK");
		error_ = "the schema is version " + std::to_string(version) + ", newer than this ymsgd knows";
		return false;
	}
	return bool(link_.exec("COMMIT"));
}

Lookup<Account> PgStore::account(std::string_view id_lc)
{
	PgResult first = account_with_login_reads(id_lc);
	PgResult r = first ? std::move(first) : link_.run("account", {id_lc}, "look up account");
	// The second field tells a failed query from an account that does not exist: both leave the
	// row unset, since an empty result has 0 rows.
	Lookup<Account> a{std::nullopt, !r};
	if (r.rows() > 0)
		a.row = Account{r.text(0, 0), {r.text(0, 1), r.text(0, 2)}, r.integer(0, 3) != 0, r.integer(0, 4) != 0};
	return a;
}

Lookup<std::string> PgStore::account_id(std::string_view id_lc)
{
	// A link call of its own, so login reads kept before it are no longer used.
	PgResult r = link_.run("account_id", {id_lc}, "look up account");
	Lookup<std::string> id{std::nullopt, !r};
	if (r.rows() > 0)
		id.row = r.text(0, 0);
	return id;
}

std::optional<bool> PgStore::has_accounts()
{
	PgResult r = link_.run("has_accounts", {}, "count accounts");
	// EXISTS answers with exactly one row, so any other count means the query failed.
	if (r.rows() != 1)
		return std::nullopt;
	return r.integer(0, 0) != 0;
}

bool PgStore::add_account(std::string_view id, const ymsg::PasswordHashes &h, bool echo)
{
	// A number travels as text, so echo arrives as "1" or "0", which PostgreSQL reads as a
	// boolean.
	PgResult r = link_.run("add_account", {lower(id), id, h.p, h.c, int64_t{echo}}, "add account");
	if (!r)
		return false;
	// ON CONFLICT DO NOTHING turns a duplicate into 0 changed rows. A unique violation would
	// instead be an error and fail the caller's whole transaction.
	if (r.changed() == 0) {
		error_ = "add account: " + std::string(id) + " exists";
		return false;
	}
	return true;
}

bool PgStore::set_password(std::string_view id_lc, const ymsg::PasswordHashes &h)
{
	// True once the statement ran, even if no account has this id; the same holds for set_locked()
	// and set_echo().
	return bool(link_.run("set_password", {id_lc, h.p, h.c}, "set password"));
}

bool PgStore::set_locked(std::string_view id_lc, bool locked)
{
	return bool(link_.run("set_locked", {id_lc, int64_t{locked}}, "lock"));
}

bool PgStore::set_echo(std::string_view id_lc, const ymsg::PasswordHashes &h)
{
	return bool(link_.run("set_echo", {id_lc, h.p, h.c}, "make echo"));
}

// Stops at the first statement that fails. The deletes before it are undone only if the caller has
// a transaction open, as none is begun here.
bool PgStore::delete_account(std::string_view id_lc)
{
	for (const char *name : {"del_account", "del_owned", "del_naming", "del_inbox", "del_requests"})
		if (!link_.run(name, {id_lc}, "delete account"))
			return false;
	return true;
}

std::vector<std::string> PgStore::echo_accounts()
{
	std::vector<std::string> ids;
	// A failed query gives an empty list, as having no echo accounts does; only error_ tells them
	// apart.
	PgResult r = link_.run("echo_accounts", {}, "list echo accounts");
	for (int i = 0; i < r.rows(); ++i)
		ids.push_back(r.text(i, 0));
	return ids;
}

std::vector<ListRow> PgStore::list(std::string_view owner_lc)
{
	std::vector<ListRow> rows;
	std::optional<PgResult> kept = login_read(&LoginReads::list, owner_lc);
	// A buddy with an account is shown as the account spells it, otherwise as it was added. A
	// failed read looks like an empty list.
	PgResult r = kept ? std::move(*kept) : link_.run("list", {owner_lc}, "read list");
	for (int i = 0; i < r.rows(); ++i)
		rows.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2)});
	return rows;
}

std::vector<std::string> PgStore::watchers(std::string_view buddy_lc)
{
	std::vector<std::string> owners;
	std::optional<PgResult> kept = login_read(&LoginReads::watchers, buddy_lc);
	PgResult r = kept ? std::move(*kept) : link_.run("watchers", {buddy_lc}, "read watchers");
	for (int i = 0; i < r.rows(); ++i)
		owners.push_back(r.text(i, 0));
	return owners;
}

AddResult PgStore::add_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy,
			     std::string *group_out)
{
	std::string grp_lc = lower(group), buddy_lc = lower(buddy);
	PgResult spelling = link_.run("group_spelling", {owner_lc, grp_lc}, "list lookup");
	if (!spelling)
		return AddResult::failed;
	// A group keeps the spelling of its first entry: adding to "friends" when the list has
	// "Friends" stores "Friends". group_out gets that spelling even if the buddy turns out to be
	// listed already.
	std::string grp = spelling.rows() ? spelling.text(0, 0) : std::string(group);
	if (group_out)
		*group_out = grp;
	PgResult listed = link_.run("listed", {owner_lc, grp_lc, buddy_lc}, "list lookup");
	if (!listed)
		return AddResult::failed;
	if (listed.rows())
		return AddResult::listed;
	// Another node may have added the same entry since: then it is listed.
	PgResult added = link_.run("add_buddy", {owner_lc, grp, grp_lc, buddy, buddy_lc}, "add buddy");
	if (!added)
		return AddResult::failed;
	return added.changed() ? AddResult::added : AddResult::listed;
}

int PgStore::remove_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy_lc)
{
	PgResult r = link_.run("remove_buddy", {owner_lc, lower(group), buddy_lc}, "remove buddy");
	// Runs after the delete, so that its NOT EXISTS no longer sees the removed entry. A buddy
	// still listed in another group keeps the request; one gone from the last group loses it.
	if (!r || !link_.run("drop_unlisted_request", {owner_lc, buddy_lc}, "remove buddy"))
		return -1;
	return static_cast<int>(r.changed());
}

// Removes the buddy from all the owner's groups, so the count can be above 1. Unlike
// remove_buddy() it leaves requests alone.
int PgStore::remove_everywhere(std::string_view owner_lc, std::string_view buddy_lc)
{
	PgResult r = link_.run("remove_everywhere", {owner_lc, buddy_lc}, "remove buddy");
	return r ? static_cast<int>(r.changed()) : -1;
}

bool PgStore::add_request(std::string_view from_lc, std::string_view to_lc)
{
	return bool(link_.run("add_request", {from_lc, to_lc}, "record add request"));
}

int PgStore::take_request(std::string_view from_lc, std::string_view to_lc)
{
	// The DELETE both checks and claims the request: 1 if it was there, 0 if not, -1 on failure.
	// Of two nodes answering at once, only one gets 1.
	PgResult r = link_.run("take_request", {from_lc, to_lc}, "answer add request");
	return r ? static_cast<int>(r.changed()) : -1;
}

// Call it inside a transaction: outside one, the lock ends with its own statement, before the
// insert. Without the lock, one node could draw id 10 and another commit id 11 first; a reader
// past 11 would then miss 10. An empty live_id is stored as NULL and read back as empty.
bool PgStore::add_offline(std::string_view to_lc, std::string_view to, std::string_view from, std::string_view text,
			  std::string_view utf8, int64_t sent, std::string_view live_id)
{
	// Delivery reads the ids past a cursor, so a recipient's ids must appear in commit order even
	// when several nodes store for them at once: their writers queue on this lock until commit.
	return link_.run("lock_inbox", {to_lc}, "store offline message") &&
	       link_.run("add_offline", {to_lc, to, from, text, sent, utf8, live_id}, "store offline message");
}

std::vector<OfflineRow> PgStore::offline(std::string_view to_lc, int64_t after_id, int limit)
{
	std::vector<OfflineRow> rows;
	// The kept batch was read from id 0 with the limit kOfflineBatch, so it answers only that
	// request; later pages go to the database.
	std::optional<PgResult> kept =
		after_id == 0 && limit == kOfflineBatch ? login_read(&LoginReads::offline, to_lc) : std::nullopt;
	PgResult r = kept ? std::move(*kept)
			  : link_.run("offline", {to_lc, after_id, int64_t{limit}}, "read offline messages");
	// The query gives sent before utf8 and OfflineRow takes them the other way round, hence column
	// 5 before column 4.
	for (int i = 0; i < r.rows(); ++i)
		rows.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 5),
				r.integer(i, 4), r.text(i, 6)});
	return rows;
}

// Includes upto_id, while offline() starts after its cursor: the last id read serves for both.
bool PgStore::delete_offline(std::string_view to_lc, int64_t upto_id)
{
	return bool(link_.run("delete_offline", {to_lc, upto_id}, "delete offline messages"));
}

std::optional<OfflineUsage> PgStore::offline_usage(std::string_view to_lc)
{
	PgResult r = link_.run("offline_usage", {to_lc}, "count offline messages");
	// An aggregate gives one row even for an empty inbox (0 messages, 0 bytes), so any other count
	// is a failure. Both columns are bigint, and length() of a bytea counts bytes.
	if (r.rows() != 1)
		return std::nullopt;
	return OfflineUsage{r.integer(0, 0), r.integer(0, 1)};
}

} // namespace ymsgd
