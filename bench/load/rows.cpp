// The checker's look into the server's database, read-only, beside the running server: a SQLite file directly,
// PostgreSQL through psql.
#include "rows.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string_view>

namespace load {
namespace {

using Rows = std::optional<std::vector<StoredMessage>>;

std::string column(sqlite3_stmt *s, int i)
{
	const auto *p = static_cast<const char *>(sqlite3_column_blob(s, i));
	return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

Rows sqlite_messages(const std::string &db, const std::vector<std::string> &ids)
{
	sqlite3 *h = nullptr;
	if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
		sqlite3_close(h);
		return std::nullopt;
	}
	sqlite3_busy_timeout(h, 5000);
	sqlite3_stmt *s = nullptr;
	Rows rows;
	if (sqlite3_prepare_v2(h, "SELECT from_id, to_id, text FROM offline WHERE to_lc = lower(?1)", -1, &s, nullptr) ==
	    SQLITE_OK)
		rows.emplace();
	for (size_t i = 0; rows && i < ids.size(); ++i) {
		sqlite3_bind_text(s, 1, ids[i].c_str(), -1, SQLITE_TRANSIENT);
		int rc;
		while ((rc = sqlite3_step(s)) == SQLITE_ROW)
			rows->push_back({column(s, 0), column(s, 1), column(s, 2)});
		if (rc != SQLITE_DONE)
			rows.reset();
		sqlite3_reset(s);
	}
	sqlite3_finalize(s);
	sqlite3_close(h);
	return rows;
}

// Runs psql on `script` (its standard input) and gives what it printed, or nothing when it failed. The URL is one
// argument of psql's; nothing of it is printed.
std::optional<std::string> psql(const std::string &url, std::string_view script)
{
	int in[2], out[2];
	if (pipe(in) != 0)
		return std::nullopt;
	if (pipe(out) != 0) {
		close(in[0]);
		close(in[1]);
		return std::nullopt;
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[0]);
		close(in[1]);
		close(out[0]);
		close(out[1]);
		execlp("psql", "psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1", "-d", url.c_str(), "-f",
		       "-", static_cast<char *>(nullptr));
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	std::string printed;
	bool ok = pid > 0;
	if (ok) {
		// The query is the script's last statement: psql prints nothing before it has read all of it.
		std::signal(SIGPIPE, SIG_IGN); // a psql that ended early shows in its status
		while (!script.empty()) {
			ssize_t n = write(in[1], script.data(), script.size());
			if (n <= 0)
				break;
			script.remove_prefix(static_cast<size_t>(n));
		}
	}
	close(in[1]);
	char buf[65536];
	for (ssize_t n; ok && (n = read(out[0], buf, sizeof buf)) > 0;)
		printed.append(buf, static_cast<size_t>(n));
	close(out[0]);
	int status = 0;
	if (ok)
		ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	return ok ? std::optional(printed) : std::nullopt;
}

// The ids go in as COPY data, never as SQL text.
Rows postgres_messages(const std::string &url, const std::vector<std::string> &ids)
{
	std::string script = "CREATE TEMP TABLE wanted (id text);\nCOPY wanted FROM STDIN;\n";
	for (const std::string &id : ids)
		script += id + '\n';
	script += "\\.\nSELECT from_id, to_id, encode(text, 'escape') FROM offline JOIN wanted ON offline.to_lc = "
		  "lower(wanted.id);\n";
	auto printed = psql(url, script);
	if (!printed)
		return std::nullopt;
	Rows rows(std::in_place);
	std::string_view rest = *printed;
	while (!rest.empty()) {
		std::string_view line = rest.substr(0, rest.find('\n'));
		rest.remove_prefix(std::min(rest.size(), line.size() + 1));
		size_t a = line.find('\x1f'), b = a == std::string_view::npos ? a : line.find('\x1f', a + 1);
		if (b == std::string_view::npos)
			continue;
		rows->push_back({std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
				 std::string(line.substr(b + 1))});
	}
	return rows;
}

} // namespace

std::optional<std::vector<StoredMessage>> offline_messages(const std::string &db, const std::vector<std::string> &ids)
{
	if (db.starts_with("postgresql://") || db.starts_with("postgres://"))
		return postgres_messages(db, ids);
	return sqlite_messages(db, ids);
}

long offline_rows(const std::string &db, const std::vector<std::string> &ids)
{
	auto rows = offline_messages(db, ids);
	return rows ? static_cast<long>(rows->size()) : -1;
}

} // namespace load
