// Which store a --db names, opening it, and how it may be shown.
#include "store.h"

#include <cctype>

#include "pg_store.h"
#include "sqlite_store.h"

namespace ymsgd {

bool is_postgres_url(std::string_view db)
{
	return db.substr(0, 13) == "postgresql://" || db.substr(0, 11) == "postgres://";
}

namespace {

// A URI component with its %XX escapes decoded, as libpq reads a query's keys.
std::string unescaped(std::string_view s)
{
	auto hex = [&](size_t j) { return j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j])); };
	std::string out;
	for (size_t i = 0; i < s.size(); ++i) {
		if (s[i] == '%' && hex(i + 1) && hex(i + 2)) {
			out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
			i += 2;
		} else {
			out += s[i];
		}
	}
	return out;
}

} // namespace

std::string printable_db(std::string_view db)
{
	if (!is_postgres_url(db))
		return std::string(db);
	std::string out(db);
	// The user information ends at the first @ before any /, as libpq reads it.
	size_t start = out.find("://") + 3;
	size_t end = out.find_first_of("@/", start);
	if (end != std::string::npos && out[end] == '@') {
		size_t colon = out.find(':', start);
		if (colon < end)
			out.replace(colon + 1, end - colon - 1, "***");
	}
	size_t query = out.find('?');
	while (query != std::string::npos) {
		size_t key = query + 1;
		size_t next = out.find('&', key);
		size_t value_end = next == std::string::npos ? out.size() : next;
		size_t eq = out.find('=', key);
		if (eq < value_end && unescaped(std::string_view(out).substr(key, eq - key)) == "password") {
			out.replace(eq + 1, value_end - eq - 1, "***");
			next = out.find('&', key);
		}
		query = next;
	}
	return out;
}

std::unique_ptr<Store> open_store(const std::string &db, int busy_ms, std::string &why)
{
	if (is_postgres_url(db)) {
		auto s = std::make_unique<PgStore>();
		if (!s->open(db)) {
			why = s->error();
			return nullptr;
		}
		return s;
	}
	auto s = std::make_unique<SqliteStore>();
	if (!s->open(db, busy_ms)) {
		why = s->error();
		return nullptr;
	}
	return s;
}

} // namespace ymsgd
