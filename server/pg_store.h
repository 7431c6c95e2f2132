// The PostgreSQL store: the same tables as SQLite, shared by every node that names the same database.
#pragma once

#include <memory>

#include "pg_link.h"
#include "store.h"

namespace ymsgd {

class PgStore final : public Store {
public:
	PgStore();
	~PgStore() override;

	// Connects (creating the schema); false with a message in error().
	bool open(const std::string &url);
	void close() { link_.close(); }

	bool begin() override { return link_.begin(); }
	bool commit() override { return link_.commit(); }
	void rollback() override { link_.rollback(); }
	bool in_transaction() const override { return link_.in_transaction(); }
	bool locks_per_recipient() const override { return true; } // the inbox locks that keep ids in commit order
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
	bool create_schema();
	// The account's row, the login's other reads kept; an empty result when they could not be read together.
	PgResult account_with_login_reads(std::string_view id_lc);
	struct LoginReads;
	// One of the login's reads, once, while no other call came since.
	std::optional<PgResult> login_read(std::optional<PgResult> LoginReads::*which, std::string_view id_lc);

	PgLink link_;
	std::unique_ptr<LoginReads> login_reads_;
};

} // namespace ymsgd
