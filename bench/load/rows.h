// The checker's look into the server's database: the offline messages still waiting.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace load {

struct StoredMessage {
	std::string from, to, text;
};

// The offline messages addressed to these ids (any case), or nothing when the database cannot be read. `db` is a
// SQLite file or a postgresql:// URL.
std::optional<std::vector<StoredMessage>> offline_messages(const std::string &db, const std::vector<std::string> &ids);

// How many there are, or -1.
long offline_rows(const std::string &db, const std::vector<std::string> &ids);

} // namespace load
