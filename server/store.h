// The store: accounts, buddy lists and offline messages, kept in SQLite or PostgreSQL behind one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"

namespace ymsgd {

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
	std::string live_id{}; // the tag of a message another node may have delivered live; empty for most
};

enum class AddResult { added, listed, failed };

// How many offline messages a login's first read takes, and each read after.
constexpr int kOfflineBatch = 64;

// A row looked up: found, not there, or no answer at all (failed; error() says why). Taken for the row where
// only that matters.
template <class T> struct Lookup {
	std::optional<T> row;
	bool failed = false;

	explicit operator bool() const { return row.has_value(); }
	const T &operator*() const { return *row; }
	const T *operator->() const { return &*row; }
	friend bool operator==(const Lookup &l, const T &v) { return l.row == v; }
};

// What the server and the admin commands ask of a store; a failure leaves its reason in error().
class Store {
public:
	Store() = default;
	Store(const Store &) = delete;
	Store &operator=(const Store &) = delete;
	virtual ~Store() = default;

	const std::string &error() const { return error_; }

	// Writes go into one transaction, opened on the first write and ended by commit().
	virtual bool begin() = 0;
	virtual bool commit() = 0;
	virtual void rollback() = 0;
	virtual bool in_transaction() const = 0;
	// Whether a transaction holds a lock per recipient it stored for until its commit (other writers wait);
	// one that also waits for another's lock may deadlock with a writer taking them the other way round.
	virtual bool locks_per_recipient() const { return false; }

	virtual Lookup<Account> account(std::string_view id_lc) = 0;
	// The stored spelling of an account.
	virtual Lookup<std::string> account_id(std::string_view id_lc) = 0;
	virtual std::optional<bool> has_accounts() = 0;
	virtual bool add_account(std::string_view id, const ymsg::PasswordHashes &h, bool echo = false) = 0;
	virtual bool set_password(std::string_view id_lc, const ymsg::PasswordHashes &h) = 0;
	virtual bool set_locked(std::string_view id_lc, bool locked) = 0;
	// Marks an account as an echo: answered by the server, never logged in to.
	virtual bool set_echo(std::string_view id_lc, const ymsg::PasswordHashes &h) = 0;
	virtual bool delete_account(std::string_view id_lc) = 0;
	virtual std::vector<std::string> echo_accounts() = 0;

	// The owner's list in stored order.
	virtual std::vector<ListRow> list(std::string_view owner_lc) = 0;
	// Owners (lower case) whose lists name buddy_lc.
	virtual std::vector<std::string> watchers(std::string_view buddy_lc) = 0;
	// The group's stored spelling is kept when it exists in another case; group_out gets it.
	virtual AddResult add_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy,
			    std::string *group_out = nullptr) = 0;
	// Rows removed, -1 on failure.
	virtual int remove_buddy(std::string_view owner_lc, std::string_view group, std::string_view buddy_lc) = 0;
	virtual int remove_everywhere(std::string_view owner_lc, std::string_view buddy_lc) = 0;

	// Add requests that await an answer: from the one who added to the one added. A request
	// ends with its answer, or when its sender's list no longer names the one added.
	virtual bool add_request(std::string_view from_lc, std::string_view to_lc) = 0;
	// 1 when the request existed and is now answered, 0 when there was none, -1 on failure.
	virtual int take_request(std::string_view from_lc, std::string_view to_lc) = 0;

	// live_id: empty for none (stored as null).
	virtual bool add_offline(std::string_view to_lc, std::string_view to, std::string_view from, std::string_view text,
			 std::string_view utf8, int64_t sent, std::string_view live_id = {}) = 0;
	virtual std::vector<OfflineRow> offline(std::string_view to_lc, int64_t after_id, int limit) = 0;
	virtual bool delete_offline(std::string_view to_lc, int64_t upto_id) = 0;
	virtual std::optional<OfflineUsage> offline_usage(std::string_view to_lc) = 0;


protected:
	std::string error_;
};

// Whether db names a PostgreSQL database (a postgresql:// or postgres:// URI) rather than a file.
bool is_postgres_url(std::string_view db);

// db as it may be shown: a URL's password replaced by ***, a file path as it is.
std::string printable_db(std::string_view db);

// Opens (creating the schema in) the store db names; null with the reason in why.
std::unique_ptr<Store> open_store(const std::string &db, int busy_ms, std::string &why);

} // namespace ymsgd
