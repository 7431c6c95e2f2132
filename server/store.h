// The SQLite store: accounts, buddy lists and offline messages, through prepared statements only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"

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

struct Account {
	std::string id; // stored spelling
	ymsg::PasswordHashes hashes;
	bool locked = false;
	bool echo = false;
};

struct ListRow {
	std::string group;
	std::string buddy;    // the account's spelling when it is one, else as added
	std::string buddy_lc;
};

// What waits for one recipient.
struct OfflineUsage {
	int64_t messages = 0;
	int64_t bytes = 0; // of text
};

struct OfflineRow {
	int64_t id = 0;
	std::string from, to, text, utf8;
	int64_t sent = 0;
};

enum class AddResult { added, listed, failed };

class Store {
public:
	Store() = default;
	Store(const Store &) = delete;
	Store &operator=(const Store &) = delete;
	~Store();

	// Opens (creating) the database; false with a message in error().
	bool open(const std::string &path, int busy_ms);
	void close();
	const std::string &error() const { return error_; }

	// Writes go into one transaction, opened on the first write and ended by commit().
	bool begin();
	bool commit();
	void rollback();
	bool in_transaction() const { return in_txn_; }

	std::optional<Account> account(std::string_view id_lc);
	// The stored spelling of an account, or nullopt.
	std::optional<std::string> account_id(std::string_view id_lc);
	bool add_account(std::string_view id, const ymsg::PasswordHashes &h, bool echo = false);
	bool set_password(std::string_view id_lc, const ymsg::PasswordHashes &h);
	bool set_locked(std::string_view id_lc, bool locked);
	// Marks an account as an echo: answered by the server, never logged in to.
	bool set_echo(std::string_view id_lc, const ymsg::PasswordHashes &h);
	bool delete_account(std::string_view id_lc);
	std::vector<std::string> echo_accounts();

	// The owner's list in stored order.
	std::vector<ListRow> list(std::string_view owner_lc);
	// Owners (lower case) whose lists name buddy_lc.
	std::vector<std::string> watchers(std::string_view buddy_lc);
	// The group's stored spelling is kept when it exists in another case; group_out gets it.
	AddResult add_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy,
			    std::string *group_out = nullptr);
	// Rows removed, -1 on failure.
	int remove_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy_lc);
	int remove_everywhere(std::string_view owner_lc, std::string_view buddy_lc);

	// Add requests that await an answer: from the one who added to the one added. A request
	// ends with its answer, or when its sender's list no longer names the one added.
	bool add_request(std::string_view from_lc, std::string_view to_lc);
	// 1 when the request existed and is now answered, 0 when there was none, -1 on failure.
	int take_request(std::string_view from_lc, std::string_view to_lc);

	bool add_offline(std::string_view to_lc, std::string_view to, std::string_view from, std::string_view text,
			 std::string_view utf8, int64_t sent);
	std::vector<OfflineRow> offline(std::string_view to_lc, int64_t after_id, int limit);
	bool delete_offline(std::string_view to_lc, int64_t upto_id);
	std::optional<OfflineUsage> offline_usage(std::string_view to_lc);

private:
	bool exec(const char *sql);
	bool fail(const char *what);
	bool create_schema();

	sqlite3 *db_ = nullptr;
	bool in_txn_ = false;
	std::string error_;
	Stmt begin_, commit_, rollback_;
	Stmt account_, account_id_, add_account_, set_password_, set_locked_, set_echo_;
	Stmt del_account_, del_owned_, del_naming_, del_inbox_, echo_accounts_;
	Stmt list_, watchers_, group_spelling_, listed_, add_buddy_, remove_buddy_, remove_everywhere_;
	Stmt add_request_, take_request_, drop_unlisted_request_, del_requests_;
	Stmt add_offline_, offline_, delete_offline_, offline_usage_;
};

} // namespace ymsgd
