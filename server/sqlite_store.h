// The SQLite store: the embedded default, one file with its write-ahead log.
#pragma once

#include "store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ymsgd {

// One prepared statement; reset after every use so it holds no lock.
class Stmt {
public:
	Stmt() = default;
	Stmt(const Stmt &) = delete;
	Stmt &operator=(const Stmt &) = delete;
	~Stmt();
	bool prepare(sqlite3 *db, const char *sql);
	Stmt &bind(int i, std::string_view text);
	Stmt &bind_blob(int i, std::string_view bytes);
	Stmt &bind(int i, int64_t v);
	// true while there is a row; done() after it tells success from failure.
	bool row();
	bool run(); // a statement without rows: true on success
	bool failed() const { return failed_; }
	std::string text(int col) const;
	int64_t integer(int col) const;
	void reset();
	void finalize();

private:
	sqlite3_stmt *s_ = nullptr;
	bool failed_ = false;
};

// Everything a store holds, in stored order: what a migration copies.
struct StoredRows {
	struct Entry {
		std::string owner_lc, group, buddy;
	};
	std::vector<Account> accounts;
	std::vector<Entry> buddies;
	std::vector<std::pair<std::string, std::string>> requests; // from_lc, to_lc
	std::vector<OfflineRow> offline;                           // to holds the recipient
};

class SqliteStore final : public Store {
public:
	~SqliteStore() override;

	// Opens (creating) the database; false with a message in error().
	bool open(const std::string &path, int busy_ms);
	void close();
	// false with a message in error().
	bool read_all(StoredRows &out);

	bool begin() override;
	bool commit() override;
	void rollback() override;
	bool in_transaction() const override { return in_txn_; }
	Lookup<Account> account(std::string_view id_lc) override;
	Lookup<std::string> account_id(std::string_view id_lc) override;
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
			 std::string_view utf8, int64_t sent, std::string_view live_id = {}) override;
	std::vector<OfflineRow> offline(std::string_view to_lc, int64_t after_id, int limit) override;
	bool delete_offline(std::string_view to_lc, int64_t upto_id) override;
	std::optional<OfflineUsage> offline_usage(std::string_view to_lc) override;

private:
	bool exec(const char *sql);
	bool fail(const char *what);
	bool create_schema();
	bool add_live_ids();

	sqlite3 *db_ = nullptr;
	bool in_txn_ = false;
	Stmt begin_, commit_, rollback_;
	Stmt account_, account_id_, has_accounts_, add_account_, set_password_, set_locked_, set_echo_;
	Stmt del_account_, del_owned_, del_naming_, del_inbox_, echo_accounts_;
	Stmt list_, watchers_, group_spelling_, listed_, add_buddy_, remove_buddy_, remove_everywhere_;
	Stmt add_request_, take_request_, drop_unlisted_request_, del_requests_;
	Stmt add_offline_, offline_, delete_offline_, offline_usage_;
};

} // namespace ymsgd
