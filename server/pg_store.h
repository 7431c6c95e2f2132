// The PostgreSQL store: the same tables as SQLite, shared by every node that names the same database.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>

#include "store.h"

struct pg_conn;
struct pg_result;

namespace ymsgd {

class PgStore final : public Store {
public:
	PgStore();
	~PgStore() override;

	// Connects (creating the schema); false with a message in error().
	bool open(const std::string &url);
	void close();

	bool begin() override;
	bool commit() override;
	void rollback() override;
	bool in_transaction() const override { return in_txn_; }
	// A failed transaction fails every later query in it until the commit, so its empty answers tell nothing either.
	bool reachable() const override { return conn_ != nullptr && !txn_failed_; }
	std::optional<Account> account(std::string_view id_lc) override;
	std::optional<std::string> account_id(std::string_view id_lc) override;
	std::optional<bool> has_accounts() override;
	bool add_account(std::string_view id, const ymsg::PasswordHashes &h, bool echo = false) override;
	bool set_password(std::string_view id_lc, const ymsg::PasswordHashes &h) override;
	bool set_locked(std::string_view id_lc, bool locked) override;
	bool set_echo(std::string_view id_lc, const ymsg::PasswordHashes &h) override;
	bool delete_account(std::string_view id_lc) override;
	std::vector<std::string> echo_accounts() override;
	std::vector<ListRow> list(std::string_view owner_lc) override;
	std::vector<std::string> watchers(std::string_view buddy_lc) override;
	AddResult add_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy,
			    std::string *group_out = nullptr) override;
	int remove_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy_lc) override;
	int remove_everywhere(std::string_view owner_lc, std::string_view buddy_lc) override;
	bool add_request(std::string_view from_lc, std::string_view to_lc) override;
	int take_request(std::string_view from_lc, std::string_view to_lc) override;
	bool add_offline(std::string_view to_lc, std::string_view to, std::string_view from, std::string_view text,
			 std::string_view utf8, int64_t sent) override;
	std::vector<OfflineRow> offline(std::string_view to_lc, int64_t after_id, int limit) override;
	bool delete_offline(std::string_view to_lc, int64_t upto_id) override;
	std::optional<OfflineUsage> offline_usage(std::string_view to_lc) override;

private:
	class Result;
	// One bound parameter: text or bytes as they are, or a number.
	struct Param {
		Param(std::string_view s) : bytes(s) {}
		Param(const std::string &s) : bytes(s) {}
		Param(const char *s) : bytes(s) {}
		Param(int64_t n) : number(std::to_string(n)), is_number(true) {}
		std::string_view bytes;
		std::string number;
		bool is_number = false;
	};

	bool connect_now(const std::string &url);
	bool create_schema();
	bool prepare_all();
	bool usable();
	bool reconnect();
	void lost(const char *why);
	// Runs a prepared statement; its rows in binary, or a null result after fail(). Forgets the login's reads.
	Result run(const char *name, std::initializer_list<Param> params, const char *what);
	// The account's row, with the login's other reads kept; a null result when that could not be done.
	Result account_with_login_reads(std::string_view id_lc);
	struct LoginReads;
	// One of the login's reads, once, while nothing else was asked since.
	std::optional<Result> login_read(std::optional<Result> LoginReads::*which, std::string_view id_lc);
	int64_t changed(const Result &r) const;

	std::string url_;
	pg_conn *conn_ = nullptr;
	pg_conn *pending_ = nullptr; // a reconnection under way
	int pending_poll_ = 0;
	int64_t pending_since_ms_ = 0;
	int64_t next_try_ms_ = 0;
	bool in_txn_ = false;
	bool txn_failed_ = false; // PostgreSQL refuses the rest of a transaction after an error
	std::string txn_error_;
	std::unique_ptr<LoginReads> login_reads_;
};

} // namespace ymsgd
