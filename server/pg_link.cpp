// One PostgreSQL connection: made, lost and restored with a line in the log, and its transaction.
#include "pg_link.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"

namespace ymsgd {

namespace {

constexpr int64_t kRetryMs = 1000;       // between reconnection attempts
constexpr int64_t kConnectSliceMs = 100; // what one call may wait for a reconnection
constexpr int64_t kConnectGiveUpMs = 10000;
// A server that stops answering without closing (stopped, or its machine gone) would hold the whole loop; past
// this it counts as lost, as one that closed would.
constexpr int64_t kAnswerMs = 3000;

constexpr PgStatement kTransaction[] = {
	{"begin", "BEGIN"},
	{"commit", "COMMIT"},
	{"rollback", "ROLLBACK"},
};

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

// Parameters as libpq takes them.
struct Bound {
	static constexpr size_t kMax = 8;
	const char *values[kMax];
	int lengths[kMax], formats[kMax];
	int n = 0;

	explicit Bound(std::span<const PgParam> params)
	{
		for (const PgParam &p : params) {
			if (n == static_cast<int>(kMax))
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
	}
};

bool answered(const PgResult &r)
{
	ExecStatusType st = PQresultStatus(r.get());
	return r && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
}

} // namespace

PgResult::~PgResult() { PQclear(r_); }

int PgResult::rows() const { return r_ ? PQntuples(r_) : 0; }

std::string PgResult::text(int row, int col) const
{
	return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

int64_t PgResult::integer(int row, int col) const
{
	const auto *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r_, row, col));
	int n = PQgetlength(r_, row, col);
	uint64_t v = n > 0 && n < 8 && (p[0] & 0x80) ? ~uint64_t{0} : 0; // sign of a shorter integer
	for (int i = 0; i < n && i < 8; ++i)
		v = (v << 8) | p[i];
	return static_cast<int64_t>(v);
}

int64_t PgResult::changed() const
{
	const char *n = PQcmdTuples(r_);
	return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

PgLink::PgLink(std::span<const PgStatement> statements, std::string &error) : statements_(statements), error_(error)
{
}

PgLink::~PgLink() { close(); }

void PgLink::close()
{
	if (in_txn_)
		rollback();
	PQfinish(conn_);
	PQfinish(pending_);
	conn_ = pending_ = nullptr;
}

bool PgLink::connect(const std::string &url)
{
	close();
	url_ = url;
	conn_ = connect_to(url, false);
	if (conn_ && PQstatus(conn_) == CONNECTION_OK)
		return true;
	error_ = message(conn_ ? PQerrorMessage(conn_) : "out of memory");
	close();
	return false;
}

PgResult PgLink::exec(const char *sql)
{
	PgResult r(PQexecParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1));
	if (answered(r))
		return r;
	error_ = message(PQerrorMessage(conn_));
	return PgResult();
}

bool PgLink::prepare()
{
	for (std::span<const PgStatement> list : {std::span<const PgStatement>(kTransaction), statements_})
		for (const PgStatement &s : list) {
			PgResult r(PQprepare(conn_, s.name, s.sql, 0, nullptr));
			if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
				error_ = std::string(s.sql) + ": " + message(PQerrorMessage(conn_));
				return false;
			}
		}
	return true;
}

void PgLink::lost(const char *why)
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

bool PgLink::reconnect()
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
	if (!prepare()) {
		PQfinish(conn_);
		conn_ = nullptr;
		return false;
	}
	log_at(LogLevel::error, "store: PostgreSQL connection restored");
	return true;
}

bool PgLink::wait_answer(int64_t until)
{
	while (PQisBusy(conn_)) {
		int64_t left = until - now_ms();
		pollfd p{PQsocket(conn_), POLLIN, 0};
		int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
		if (ready == 0 || (ready < 0 && errno != EINTR)) {
			hung_ = true;
			return false;
		}
		if (ready > 0 && !PQconsumeInput(conn_))
			break; // the connection broke: the result says so
	}
	return true;
}

PgResult PgLink::ask(const char *name, std::span<const PgParam> params)
{
	Bound b(params);
	if (!PQsendQueryPrepared(conn_, name, b.n, b.values, b.lengths, b.formats, 1) ||
	    !wait_answer(now_ms() + kAnswerMs))
		return PgResult();
	PGresult *first = PQgetResult(conn_);
	while (PGresult *more = PQgetResult(conn_))
		PQclear(more);
	return PgResult(first);
}

bool PgLink::run_together(std::span<const PgCall> calls, std::vector<PgResult> &out)
{
	out.clear();
	if (!conn_ || txn_failed_ || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || !PQenterPipelineMode(conn_))
		return false;
	++calls_;
	bool sent = true;
	for (const PgCall &c : calls) {
		Bound b(c.params);
		sent = sent && PQsendQueryPrepared(conn_, c.name, b.n, b.values, b.lengths, b.formats, 1);
	}
	sent = sent && PQpipelineSync(conn_);
	// Each call gives its result and a null, then the sync point its own; anything else is a broken connection.
	int64_t until = now_ms() + kAnswerMs;
	bool whole = sent, ok = sent;
	for (size_t i = 0; whole && i < calls.size(); ++i) {
		whole = wait_answer(until);
		if (!whole)
			break;
		out.emplace_back(PQgetResult(conn_));
		whole = wait_answer(until);
		PGresult *end = whole ? PQgetResult(conn_) : nullptr;
		whole = whole && out.back() && !end;
		ok = ok && answered(out.back());
		PQclear(end);
	}
	if (whole && (whole = wait_answer(until))) {
		PgResult sync(PQgetResult(conn_));
		whole = PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
	}
	if (hung_) {
		hung_ = false;
		lost("no answer within 3 s");
	} else if (!PQexitPipelineMode(conn_) || !whole || PQstatus(conn_) == CONNECTION_BAD) {
		lost(message(PQerrorMessage(conn_)).c_str());
	} else if (!ok && in_txn_) {
		txn_failed_ = true;
		txn_error_ = "read together: " + message(PQerrorMessage(conn_));
	}
	if (!conn_ || !ok)
		out.clear();
	return !out.empty();
}

bool PgLink::usable()
{
	// A transaction the connection took with it stays failed until its commit says so.
	return conn_ || (!in_txn_ && reconnect());
}

PgResult PgLink::run(const char *name, std::initializer_list<PgParam> params, const char *what)
{
	if (!usable()) {
		error_ = std::string(what) + ": no PostgreSQL connection (reconnecting)";
		return PgResult();
	}
	++calls_;
	std::span<const PgParam> list(params.begin(), params.size());
	auto exec = [&] { return ask(name, list); };
	PgResult r = exec();
	if (answered(r))
		return r;
	auto hung = [&] {
		if (!hung_)
			return false;
		hung_ = false;
		lost("no answer within 3 s");
		error_ = std::string(what) + ": PostgreSQL did not answer";
		return true;
	};
	if (hung())
		return PgResult();
	std::string why = message(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
	error_ = std::string(what) + ": " + why;
	if (PQstatus(conn_) == CONNECTION_BAD) {
		lost(why.c_str());
		error_ = std::string(what) + ": lost the PostgreSQL connection";
		// A server restarted since the last call is found only by this one: outside a transaction nothing
		// is lost by asking again once on a new connection, and a login is not refused for it.
		if (!in_txn_ && reconnect()) {
			PgResult again = exec();
			if (answered(again) || hung())
				return again;
			error_ = std::string(what) + ": " +
				 message(again ? PQresultErrorMessage(again.get()) : PQerrorMessage(conn_));
		}
	} else if (in_txn_ && !txn_failed_) {
		txn_failed_ = true;
		txn_error_ = error_;
	}
	return PgResult();
}

bool PgLink::begin()
{
	if (in_txn_)
		return true;
	if (!run("begin", {}, "begin"))
		return false;
	in_txn_ = true;
	txn_failed_ = false;
	return true;
}

bool PgLink::commit()
{
	if (!in_txn_)
		return true;
	if (txn_failed_) {
		std::string why = txn_error_;
		rollback();
		error_ = "commit: " + why;
		return false;
	}
	PgResult r = run("commit", {}, "commit");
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

void PgLink::rollback()
{
	if (!in_txn_)
		return;
	if (conn_)
		run("rollback", {}, "rollback");
	in_txn_ = false;
	txn_failed_ = false;
}

} // namespace ymsgd
