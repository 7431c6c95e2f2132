// The checker's look into the server's database, read-only, beside the running server.
#include "rows.h"

#include <sqlite3.h>

namespace load {

long offline_rows(const std::string &db, const std::vector<std::string> &ids)
{
	sqlite3 *h = nullptr;
	if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
		sqlite3_close(h);
		return -1;
	}
	sqlite3_busy_timeout(h, 5000);
	sqlite3_stmt *s = nullptr;
	long total = 0;
	if (sqlite3_prepare_v2(h, "SELECT count(*) FROM offline WHERE to_lc = lower(?1)", -1, &s, nullptr) != SQLITE_OK)
		total = -1;
	for (size_t i = 0; total >= 0 && i < ids.size(); ++i) {
		sqlite3_bind_text(s, 1, ids[i].c_str(), -1, SQLITE_TRANSIENT);
		if (sqlite3_step(s) == SQLITE_ROW)
			total += sqlite3_column_int64(s, 0);
		else
			total = -1;
		sqlite3_reset(s);
	}
	sqlite3_finalize(s);
	sqlite3_close(h);
	return total;
}

} // namespace load
