// The PostgreSQL store: schema, every query a statement prepared at connect, and a lost server survived.
#include "pg_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <vector>

#include "log.h"
#include "names.h"

namespace ymsgd {

namespace {

constexpr int64_t kRetryMs = 1000;        // between reconnection attempts
constexpr int64_t kConnectSliceMs = 100;  // what one call may wait for a reconnection
constexpr int64_t kConnectGiveUpMs = 10000;
// Every node creating the schema at once takes this lock first.
constexpr const char *kSchemaLock = "SELECT pg_advisory_xact_lock(5050424453)";
constexpr int kSchemaVersion = 2;
constexpr int kLoginBatch = 64; // the first batch of offline messages a login reads

int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// A message of libpq on one line: its line breaks and indents as single spaces.
std::string message(const char *m)
{
	std::string s;
	for (const char *p = m ? m : ""; *p; ++p) {
		bool blank = *p == '\n' || *p == '\t' || *p == ' ';
		if (!blank)
			s += *p;
		else if (!s.empty() && s.back() != ' ')
			s += ' ';
	}
	while (!s.empty() && s.back() == ' ')
		s.pop_back();
	return s.empty() ? "unknown error" : s;
}

void ignore_notice(void *, const char *) {}

// A connection to url, begun (async) or made; the URL's own connect_timeout wins over ours.
PGconn *connect_to(const std::string &url, bool async)
{
	const char *keys[] = {"connect_timeout", "dbname", nullptr};
	const char *values[] = {"10", url.c_str(), nullptr};
	PGconn *c = async ? PQconnectStartParams(keys, values, 1) : PQconnectdbParams(keys, values, 1);
	if (c)
		PQsetNoticeProcessor(c, ignore_notice, nullptr);
	return c;
}

struct Statement {
	const char *name, *sql;
};

// What a client sends is bytes: groups, texts and the utf8 flag are bytea, so no encoding check can
// refuse them (and fail the rest of the turn's transaction).
constexpr Statement kStatements[] = {
	{"begin", "BEGIN"},
	{"commit", "COMMIT"},
	{"rollback", "ROLLBACK"},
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
	{"add_offline", "INSERT INTO offline (to_lc, to_id, from_id, text, sent, utf8) VALUES ($1, $2, $3, $4, $5, $6)"},
	{"offline", "SELECT id, from_id, to_id, text, sent, utf8 FROM offline"
		    " WHERE to_lc = $1 AND id > $2 ORDER BY id LIMIT $3"},
	{"delete_offline", "DELETE FROM offline WHERE to_lc = $1 AND id <= $2"},
	{"offline_usage", "SELECT count(*), COALESCE(sum(length(text)), 0) FROM offline WHERE to_lc = $1"},
};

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
	" from_id text NOT NULL, text bytea NOT NULL, sent bigint NOT NULL, utf8 bytea NOT NULL)",
	"CREATE INDEX IF NOT EXISTS offline_by_to ON offline (to_lc, id)",
	"CREATE TABLE IF NOT EXISTS requests ("
	" from_lc text NOT NULL, to_lc text NOT NULL, PRIMARY KEY (from_lc, to_lc))",
	"CREATE INDEX IF NOT EXISTS requests_by_to ON requests (to_lc)",
	"CREATE TABLE IF NOT EXISTS ymsgd_schema ("
	" one boolean PRIMARY KEY DEFAULT true CHECK (one), version integer NOT NULL)",
	"INSERT INTO ymsgd_schema (version) VALUES (2) ON CONFLICT DO NOTHING",
};

} // namespace

// Owns one PGresult; empty after a failure.
class PgStore::Result {
public:
	Result() = default;
	explicit Result(PGresult *r) : r_(r) {}
	Result(Result &&o) noexcept : r_(o.r_) { o.r_ = nullptr; }
	Result &operator=(Result &&) = delete;
	~Result() { PQclear(r_); }
	explicit operator bool() const { return r_ != nullptr; }
	PGresult *get() const { return r_; }
	int rows() const { return r_ ? PQntuples(r_) : 0; }
	std::string text(int row, int col) const
	{
		return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
	}
	// A binary integer or boolean column, in network order.
	int64_t integer(int row, int col) const
	{
		const auto *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r_, row, col));
		int n = PQgetlength(r_, row, col);
		uint64_t v = n > 0 && n < 8 && (p[0] & 0x80) ? ~uint64_t{0} : 0; // sign of a shorter integer
		for (int i = 0; i < n && i < 8; ++i)
			v = (v << 8) | p[i];
		return static_cast<int64_t>(v);
	}

private:
	PGresult *r_ = nullptr;
};

// A login asks for the account and then, with nothing written between, for its list, its first batch of offline
// messages and its watchers: each a round trip of its own, which bounded a node at about 2,500 logins a second.
struct PgStore::LoginReads {
	std::string id_lc;
	std::optional<Result> list, offline, watchers;
};

PgStore::PgStore() = default;
PgStore::~PgStore() { close(); }

void PgStore::close()
{
	if (in_txn_)
		rollback();
	PQfinish(conn_);
	PQfinish(pending_);
	conn_ = pending_ = nullptr;
}

bool PgStore::open(const std::string &url)
{
	close();
	url_ = url;
	conn_ = connect_to(url, false);
	if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
		error_ = printable_db(url) + ": " + message(conn_ ? PQerrorMessage(conn_) : "out of memory");
		close();
		return false;
	}
	if (!create_schema() || !prepare_all()) {
		error_ = printable_db(url) + ": " + error_;
		close();
		return false;
	}
	return true;
}

bool PgStore::create_schema()
{
	auto exec = [&](const char *sql) {
		Result r(PQexec(conn_, sql));
		ExecStatusType st = PQresultStatus(r.get());
		if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
			return true;
		error_ = message(PQerrorMessage(conn_));
		return false;
	};
	if (!exec("BEGIN") || !exec(kSchemaLock)) {
		exec("ROLLBACK");
		return false;
	}
	for (const char *sql : kSchema)
		if (!exec(sql)) {
			std::string why = error_;
			exec("ROLLBACK");
			error_ = why;
			return false;
		}
	Result v(PQexecParams(conn_, "SELECT version FROM ymsgd_schema", 0, nullptr, nullptr, nullptr, nullptr, 1));
	if (PQresultStatus(v.get()) != PGRES_TUPLES_OK || v.rows() != 1) {
		error_ = message(PQerrorMessage(conn_));
		exec("ROLLBACK");
		return false;
	}
	if (int64_t version = v.integer(0, 0); version > kSchemaVersion) {
		exec("ROLLBACK");
		error_ = "the schema is version " + std::to_string(version) + ", newer than this ymsgd knows";
		return false;
	}
	return exec("COMMIT");
}

bool PgStore::prepare_all()
{
	for (const Statement &s : kStatements) {
		Result r(PQprepare(conn_, s.name, s.sql, 0, nullptr));
		if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
			error_ = std::string(s.sql) + ": " + message(PQerrorMessage(conn_));
			return false;
		}
	}
	return true;
}

void PgStore::lost(const char *why)
{
	log_at(LogLevel::error, "store: lost the PostgreSQL connection: %s", why);
	PQfinish(conn_);
	conn_ = nullptr;
	next_try_ms_ = now_ms();
	if (in_txn_) {
		txn_failed_ = true;
		txn_error_ = "lost the PostgreSQL connection before the commit";
	}
}

bool PgStore::reconnect()
{
	int64_t now = now_ms();
	// Once a second a call may wait a moment for the handshake; between, calls only look.
	bool may_wait = now >= next_try_ms_;
	if (may_wait)
		next_try_ms_ = now + kRetryMs;
	if (!pending_) {
		if (!may_wait)
			return false;
		pending_ = connect_to(url_, true);
		if (!pending_ || PQstatus(pending_) == CONNECTION_BAD) {
			PQfinish(pending_);
			pending_ = nullptr;
			return false;
		}
		pending_poll_ = PGRES_POLLING_WRITING;
		pending_since_ms_ = now;
	}
	int64_t until = now + (may_wait ? kConnectSliceMs : 0);
	while (pending_poll_ != PGRES_POLLING_OK) {
		if (pending_poll_ == PGRES_POLLING_FAILED || now - pending_since_ms_ > kConnectGiveUpMs) {
			PQfinish(pending_);
			pending_ = nullptr;
			return false;
		}
		pollfd p{PQsocket(pending_), static_cast<short>(pending_poll_ == PGRES_POLLING_READING ? POLLIN : POLLOUT),
			 0};
		int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, until - now)));
		if (n < 0 && errno != EINTR)
			pending_poll_ = PGRES_POLLING_FAILED;
		else if (n > 0)
			pending_poll_ = PQconnectPoll(pending_);
		else if (n == 0)
			return false; // not ready within the slice: the handshake goes on at a later call
		now = now_ms();
	}
	conn_ = pending_;
	pending_ = nullptr;
	if (!prepare_all()) {
		PQfinish(conn_);
		conn_ = nullptr;
		return false;
	}
	log_at(LogLevel::error, "store: PostgreSQL connection restored");
	return true;
}

bool PgStore::usable()
{
	// A transaction the connection took with it stays failed until its commit says so.
	return conn_ || (!in_txn_ && reconnect());
}

PgStore::Result PgStore::run(const char *name, std::initializer_list<Param> params, const char *what)
{
	login_reads_.reset();
	if (!usable()) {
		error_ = std::string(what) + ": no PostgreSQL connection (reconnecting)";
		return Result();
	}
	constexpr size_t kMax = 8;
	const char *values[kMax];
	int lengths[kMax], formats[kMax];
	size_t n = 0;
	for (const Param &p : params) {
		if (n == kMax)
			break;
		if (p.is_number) {
			values[n] = p.number.c_str();
			lengths[n] = 0;
			formats[n] = 0;
		} else {
			values[n] = p.bytes.data() ? p.bytes.data() : "";
			lengths[n] = static_cast<int>(p.bytes.size());
			formats[n] = 1; // bytes as they are: no quoting, no encoding guess
		}
		++n;
	}
	auto exec = [&] { return Result(PQexecPrepared(conn_, name, static_cast<int>(n), values, lengths, formats, 1)); };
	auto answered = [](const Result &r) {
		ExecStatusType st = PQresultStatus(r.get());
		return r && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
	};
	Result r = exec();
	if (answered(r))
		return r;
	std::string why = message(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
	error_ = std::string(what) + ": " + why;
	if (PQstatus(conn_) == CONNECTION_BAD) {
		lost(why.c_str());
		error_ = std::string(what) + ": lost the PostgreSQL connection";
		// A server restarted since the last call is found only by this one: outside a transaction nothing
		// is lost by asking again once on a new connection, and a login is not refused for it.
		if (!in_txn_ && reconnect()) {
			Result again = exec();
			if (answered(again))
				return again;
			error_ = std::string(what) + ": " +
				 message(again ? PQresultErrorMessage(again.get()) : PQerrorMessage(conn_));
		}
	} else if (in_txn_ && !txn_failed_) {
		txn_failed_ = true;
		txn_error_ = error_;
	}
	return Result();
}

int64_t PgStore::changed(const Result &r) const
{
	const char *n = PQcmdTuples(r.get());
	return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

bool PgStore::begin()
{
	if (in_txn_)
		return true;
	if (!run("begin", {}, "begin"))
		return false;
	in_txn_ = true;
	txn_failed_ = false;
	return true;
}

bool PgStore::commit()
{
	if (!in_txn_)
		return true;
	if (txn_failed_) {
		std::string why = txn_error_;
		rollback();
		error_ = "commit: " + why;
		return false;
	}
	Result r = run("commit", {}, "commit");
	in_txn_ = false;
	txn_failed_ = false;
	if (!r)
		return false;
	// An aborted transaction answers COMMIT with ROLLBACK.
	if (std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0) {
		error_ = "commit: the transaction was rolled back";
		return false;
	}
	return true;
}

void PgStore::rollback()
{
	if (!in_txn_)
		return;
	if (conn_)
		run("rollback", {}, "rollback");
	in_txn_ = false;
	txn_failed_ = false;
}

// The four reads go in one pipeline, one round trip; anything unusual leaves the account to run() alone.
PgStore::Result PgStore::account_with_login_reads(std::string_view id_lc)
{
	login_reads_.reset();
	if (!conn_ || txn_failed_ || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || !PQenterPipelineMode(conn_))
		return Result();
	const std::string batch = std::to_string(kLoginBatch);
	const char *values[] = {id_lc.data() ? id_lc.data() : "", "0", batch.c_str()};
	const int lengths[] = {static_cast<int>(id_lc.size()), 0, 0}, formats[] = {1, 0, 0};
	const char *const names[] = {"account", "list", "offline", "watchers"};
	bool sent = true;
	for (const char *name : names)
		sent = sent && PQsendQueryPrepared(conn_, name, std::strcmp(name, "offline") == 0 ? 3 : 1, values,
						   lengths, formats, 1);
	sent = sent && PQpipelineSync(conn_);
	// Each query gives one result and a null, then the sync point its own; anything else is a broken connection.
	bool whole = sent, ok = sent;
	std::vector<Result> got;
	for (size_t i = 0; whole && i < std::size(names); ++i) {
		got.emplace_back(PQgetResult(conn_));
		PGresult *end = PQgetResult(conn_);
		whole = got.back() && !end;
		ok = ok && PQresultStatus(got.back().get()) == PGRES_TUPLES_OK;
		PQclear(end);
	}
	if (whole) {
		Result sync(PQgetResult(conn_));
		whole = PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
	}
	if (!PQexitPipelineMode(conn_) || !whole || PQstatus(conn_) == CONNECTION_BAD) {
		lost(message(PQerrorMessage(conn_)).c_str());
		return Result();
	}
	if (!ok) {
		if (in_txn_) {
			txn_failed_ = true;
			txn_error_ = "look up account: " + message(PQresultErrorMessage(got.front().get()));
		}
		return Result();
	}
	login_reads_.reset(new LoginReads{std::string(id_lc), std::move(got[1]), std::move(got[2]), std::move(got[3])});
	return std::move(got[0]);
}

std::optional<PgStore::Result> PgStore::login_read(std::optional<Result> LoginReads::*which, std::string_view id_lc)
{
	if (!login_reads_ || login_reads_->id_lc != id_lc || !(login_reads_.get()->*which))
		return std::nullopt;
	std::optional<Result> r = std::move(login_reads_.get()->*which);
	(login_reads_.get()->*which).reset();
	return r;
}

std::optional<Account> PgStore::account(std::string_view id_lc)
{
	Result first = account_with_login_reads(id_lc);
	Result r = first ? std::move(first) : run("account", {id_lc}, "look up account");
	if (r.rows() == 0)
		return std::nullopt;
	return Account{r.text(0, 0), {r.text(0, 1), r.text(0, 2)}, r.integer(0, 3) != 0, r.integer(0, 4) != 0};
}

std::optional<std::string> PgStore::account_id(std::string_view id_lc)
{
	Result r = run("account_id", {id_lc}, "look up account");
	if (r.rows() == 0)
		return std::nullopt;
	return r.text(0, 0);
}

std::optional<bool> PgStore::has_accounts()
{
	Result r = run("has_accounts", {}, "count accounts");
	if (r.rows() != 1)
		return std::nullopt;
	return r.integer(0, 0) != 0;
}

bool PgStore::add_account(std::string_view id, const ymsg::PasswordHashes &h, bool echo)
{
	Result r = run("add_account", {lower(id), id, h.p, h.c, int64_t{echo}}, "add account");
	if (!r)
		return false;
	if (changed(r) == 0) {
		error_ = "add account: " + std::string(id) + " exists";
		return false;
	}
	return true;
}

bool PgStore::set_password(std::string_view id_lc, const ymsg::PasswordHashes &h)
{
	return bool(run("set_password", {id_lc, h.p, h.c}, "set password"));
}

bool PgStore::set_locked(std::string_view id_lc, bool locked)
{
	return bool(run("set_locked", {id_lc, int64_t{locked}}, "lock"));
}

bool PgStore::set_echo(std::string_view id_lc, const ymsg::PasswordHashes &h)
{
	return bool(run("set_echo", {id_lc, h.p, h.c}, "make echo"));
}

bool PgStore::delete_account(std::string_view id_lc)
{
	for (const char *name : {"del_account", "del_owned", "del_naming", "del_inbox", "del_requests"})
		if (!run(name, {id_lc}, "delete account"))
			return false;
	return true;
}

std::vector<std::string> PgStore::echo_accounts()
{
	std::vector<std::string> ids;
	Result r = run("echo_accounts", {}, "list echo accounts");
	for (int i = 0; i < r.rows(); ++i)
		ids.push_back(r.text(i, 0));
	return ids;
}

std::vector<ListRow> PgStore::list(std::string_view owner_lc)
{
	std::vector<ListRow> rows;
	std::optional<Result> kept = login_read(&LoginReads::list, owner_lc);
	Result r = kept ? std::move(*kept) : run("list", {owner_lc}, "read list");
	for (int i = 0; i < r.rows(); ++i)
		rows.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2)});
	return rows;
}

std::vector<std::string> PgStore::watchers(std::string_view buddy_lc)
{
	std::vector<std::string> owners;
	std::optional<Result> kept = login_read(&LoginReads::watchers, buddy_lc);
	Result r = kept ? std::move(*kept) : run("watchers", {buddy_lc}, "read watchers");
	for (int i = 0; i < r.rows(); ++i)
		owners.push_back(r.text(i, 0));
	return owners;
}

AddResult PgStore::add_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy,
			     std::string *group_out)
{
	std::string grp_lc = lower(group), buddy_lc = lower(buddy);
	Result spelling = run("group_spelling", {owner_lc, grp_lc}, "list lookup");
	if (!spelling)
		return AddResult::failed;
	std::string grp = spelling.rows() ? spelling.text(0, 0) : std::string(group);
	if (group_out)
		*group_out = grp;
	Result listed = run("listed", {owner_lc, grp_lc, buddy_lc}, "list lookup");
	if (!listed)
		return AddResult::failed;
	if (listed.rows())
		return AddResult::listed;
	// Another node may have added the same entry since: then it is listed.
	Result added = run("add_buddy", {owner_lc, grp, grp_lc, buddy, buddy_lc}, "add buddy");
	if (!added)
		return AddResult::failed;
	return changed(added) ? AddResult::added : AddResult::listed;
}

int PgStore::remove_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy_lc)
{
	Result r = run("remove_buddy", {owner_lc, lower(group), buddy_lc}, "remove buddy");
	if (!r || !run("drop_unlisted_request", {owner_lc, buddy_lc}, "remove buddy"))
		return -1;
	return static_cast<int>(changed(r));
}

int PgStore::remove_everywhere(std::string_view owner_lc, std::string_view buddy_lc)
{
	Result r = run("remove_everywhere", {owner_lc, buddy_lc}, "remove buddy");
	return r ? static_cast<int>(changed(r)) : -1;
}

bool PgStore::add_request(std::string_view from_lc, std::string_view to_lc)
{
	return bool(run("add_request", {from_lc, to_lc}, "record add request"));
}

int PgStore::take_request(std::string_view from_lc, std::string_view to_lc)
{
	Result r = run("take_request", {from_lc, to_lc}, "answer add request");
	return r ? static_cast<int>(changed(r)) : -1;
}

bool PgStore::add_offline(std::string_view to_lc, std::string_view to, std::string_view from, std::string_view text,
			  std::string_view utf8, int64_t sent)
{
	// Delivery reads the ids past a cursor, so a recipient's ids must appear in commit order even
	// when several nodes store for them at once: their writers queue on this lock until commit.
	return run("lock_inbox", {to_lc}, "store offline message") &&
	       run("add_offline", {to_lc, to, from, text, sent, utf8}, "store offline message");
}

std::vector<OfflineRow> PgStore::offline(std::string_view to_lc, int64_t after_id, int limit)
{
	std::vector<OfflineRow> rows;
	std::optional<Result> kept =
	    after_id == 0 && limit == kLoginBatch ? login_read(&LoginReads::offline, to_lc) : std::nullopt;
	Result r = kept ? std::move(*kept) : run("offline", {to_lc, after_id, int64_t{limit}}, "read offline messages");
	for (int i = 0; i < r.rows(); ++i)
		rows.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 5), r.integer(i, 4)});
	return rows;
}

bool PgStore::delete_offline(std::string_view to_lc, int64_t upto_id)
{
	return bool(run("delete_offline", {to_lc, upto_id}, "delete offline messages"));
}

std::optional<OfflineUsage> PgStore::offline_usage(std::string_view to_lc)
{
	Result r = run("offline_usage", {to_lc}, "count offline messages");
	if (r.rows() != 1)
		return std::nullopt;
	return OfflineUsage{r.integer(0, 0), r.integer(0, 1)};
}

} // namespace ymsgd
