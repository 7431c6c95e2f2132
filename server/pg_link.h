// One PostgreSQL connection and its transaction, kept through a lost server without blocking the loop.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace ymsgd {

// Owns one PGresult; empty after a failure.
class PgResult {
public:
	PgResult() = default;
	explicit PgResult(pg_result *r) : r_(r) {}
	PgResult(PgResult &&o) noexcept : r_(o.r_) { o.r_ = nullptr; }
	PgResult &operator=(PgResult &&) = delete;
	~PgResult();
	explicit operator bool() const { return r_ != nullptr; }
	pg_result *get() const { return r_; }
	int rows() const;
	std::string text(int row, int col) const;
	// A binary integer or boolean column, in network order.
	int64_t integer(int row, int col) const;
	// Rows the command changed.
	int64_t changed() const;

private:
	pg_result *r_ = nullptr;
};

// One bound parameter: text or bytes as they are, or a number.
struct PgParam {
	PgParam(std::string_view s) : bytes(s) {}
	PgParam(const std::string &s) : bytes(s) {}
	PgParam(const char *s) : bytes(s) {}
	PgParam(int64_t n) : number(std::to_string(n)), is_number(true) {}
	std::string_view bytes;
	std::string number;
	bool is_number = false;
};

struct PgStatement {
	const char *name, *sql;
};

// One prepared statement of several run together.
struct PgCall {
	const char *name;
	std::vector<PgParam> params;
};

// A lost connection is said in the log and made again by a later call, at most once a second and never
// waiting long; a call outside a transaction that finds it lost is asked once more on a new one.
// Every failure leaves its reason in the error string given.
class PgLink {
public:
	// The statements are prepared on every connection made.
	PgLink(std::span<const PgStatement> statements, std::string &error);
	PgLink(const PgLink &) = delete;
	PgLink &operator=(const PgLink &) = delete;
	~PgLink();

	// Connects, waiting for the server.
	bool connect(const std::string &url);
	// Runs SQL as it is on the connection made, before prepare(); its rows in binary, or empty.
	PgResult exec(const char *sql);
	bool prepare();
	void close();
	bool connected() const { return conn_ != nullptr; }

	bool begin();
	bool commit();
	void rollback();
	bool in_transaction() const { return in_txn_; }

	// Runs a prepared statement; its rows in binary, or an empty result. what names the call in the error.
	PgResult run(const char *name, std::initializer_list<PgParam> params, const char *what);
	// Runs reads in one round trip (a pipeline), their results in out in order; false (out empty) when that
	// could not be done, and then each is to be run alone.
	bool run_together(std::span<const PgCall> calls, std::vector<PgResult> &out);
	// Counts the calls made: what was read together holds only while no other call came between.
	uint64_t calls() const { return calls_; }

private:
	bool usable();
	bool reconnect();
	// A prepared statement's result, waited for a bounded time; hung_ set when none came.
	PgResult ask(const char *name, std::span<const PgParam> params);
	// Until an answer can be read without blocking, or until (then hung_ is set).
	bool wait_answer(int64_t until);
	void lost(const char *why);

	std::span<const PgStatement> statements_;
	std::string &error_;
	std::string url_;
	pg_conn *conn_ = nullptr;
	pg_conn *pending_ = nullptr; // a reconnection under way
	int pending_poll_ = 0;
	int64_t pending_since_ms_ = 0;
	int64_t next_try_ms_ = 0;
	bool in_txn_ = false;
	bool hung_ = false;
	uint64_t calls_ = 0;
	bool txn_failed_ = false; // PostgreSQL refuses the rest of a transaction after an error
	std::string txn_error_;
};

} // namespace ymsgd
