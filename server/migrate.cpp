// ymsgd migrate: a SQLite store copied into another store (PostgreSQL) in one transaction, order kept.
#include <cstdio>
#include <fstream>

#include "admin.h"
#include "names.h"
#include "sqlite_store.h"

namespace ymsgd {

namespace {

int refuse(const std::string &why)
{
	fprintf(stderr, "ymsgd: migrate: %s\n", why.c_str());
	return 1;
}

// Opening a file that is no database would make it one: only an existing SQLite file is read.
bool is_sqlite_file(const std::string &path)
{
	static constexpr char kMagic[] = "SQLite format 3";
	char head[sizeof kMagic] = {};
	std::ifstream f(path, std::ios::binary);
	return f.read(head, sizeof head) && std::equal(head, head + sizeof head, kMagic);
}

// Copies every row into the open transaction of to; false with the reason in to.error().
bool copy_rows(const StoredRows &rows, Store &to)
{
	for (const Account &a : rows.accounts)
		if (!to.add_account(a.id, a.hashes, a.echo) || (a.locked && !to.set_locked(lower(a.id), true)))
			return false;
	for (const StoredRows::Entry &e : rows.buddies)
		if (to.add_buddy(e.owner_lc, e.group, e.buddy) == AddResult::failed)
			return false;
	for (const auto &[from_lc, to_lc] : rows.requests)
		if (!to.add_request(from_lc, to_lc))
			return false;
	for (const OfflineRow &m : rows.offline)
		if (!to.add_offline(lower(m.to), m.to, m.from, m.text, m.utf8, m.sent, m.live_id))
			return false;
	return true;
}

} // namespace

int cmd_migrate(const std::string &from, const std::string &db)
{
	if (!is_sqlite_file(from))
		return refuse(from + " is not an existing SQLite database");
	SqliteStore source;
	StoredRows rows;
	if (!source.open(from, 10000) || !source.read_all(rows))
		return refuse(source.error());
	source.close();
	std::string why;
	std::unique_ptr<Store> target = open_store(db, 10000, why);
	if (!target)
		return refuse(why);
	std::optional<bool> full = target->has_accounts();
	if (!full)
		return refuse(target->error());
	if (*full)
		return refuse(printable_db(db) + " already holds accounts; nothing was written");
	if (!target->begin() || !copy_rows(rows, *target) || !target->commit()) {
		why = target->error();
		target->rollback();
		return refuse(why);
	}
	printf("migrated %zu accounts, %zu list entries, %zu requests, %zu offline messages\n", rows.accounts.size(),
	       rows.buddies.size(), rows.requests.size(), rows.offline.size());
	return 0;
}

} // namespace ymsgd
