// The admin commands: accounts, passwords, locks, buddy lists and the demo database.
#pragma once

#include <string>
#include <vector>

namespace ymsgd {

// Each returns the process exit status: 0 done, 1 refused (with a message on stderr).
int cmd_useradd(const std::string &db, const std::vector<std::string> &ids);
int cmd_passwd(const std::string &db, const std::string &id);
int cmd_userdel(const std::string &db, const std::string &id);
int cmd_lock(const std::string &db, const std::string &id, bool locked);
int cmd_buddy_add(const std::string &db, const std::string &owner, const std::string &group,
		  const std::vector<std::string> &buddies);
int cmd_demo(const std::string &db);
// Copies the SQLite store in the file from into the empty store db names.
int cmd_migrate(const std::string &from, const std::string &db);

// Why db must not be served: it (or its -wal or -shm file) is open to group or others, or its
// directory is writable by others; the message names the chmod. Empty when it is safe.
std::string unsafe_database(const std::string &db);

} // namespace ymsgd
