// Which store a --db names, and opening it.
#include "store.h"

#include "sqlite_store.h"

namespace ymsgd {

bool is_postgres_url(std::string_view db)
{
	return db.substr(0, 13) == "postgresql://" || db.substr(0, 11) == "postgres://";
}

std::unique_ptr<Store> open_store(const std::string &db, int busy_ms, std::string &why)
{
	if (is_postgres_url(db)) {
		why = "PostgreSQL stores are not built in";
		return nullptr;
	}
	auto s = std::make_unique<SqliteStore>();
	if (!s->open(db, busy_ms)) {
		why = s->error();
		return nullptr;
	}
	return s;
}

} // namespace ymsgd
