// The checker's look into the server's database: the offline messages still waiting.
#pragma once

#include <string>
#include <vector>

namespace load {

// Rows of the offline table addressed to these ids (any case), or -1 when the database cannot be read. `db` is a
// SQLite file or a postgresql:// URL.
long offline_rows(const std::string &db, const std::vector<std::string> &ids);

} // namespace load
