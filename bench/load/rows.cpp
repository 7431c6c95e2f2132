// The checker's look into the server's database, read-only, beside the running server: a SQLite file directly,
// PostgreSQL through psql.
#include "rows.h"

#include <sqlite3.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace load {
namespace {

long sqlite_rows(const std::string &db, const std::vector<std::string> &ids)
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

// The ids go in as COPY data, never as SQL text; the URL is one argument of psql's.
long postgres_rows(const std::string &url, const std::vector<std::string> &ids)
{
	int in[2], out[2];
	if (pipe(in) != 0)
		return -1;
	if (pipe(out) != 0) {
		close(in[0]);
		close(in[1]);
		return -1;
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[0]);
		close(in[1]);
		close(out[0]);
		close(out[1]);
		execlp("psql", "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url.c_str(), "-f", "-",
		       static_cast<char *>(nullptr));
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	long total = -1;
	if (pid > 0) {
		std::string script = "CREATE TEMP TABLE wanted (id text);\nCOPY wanted FROM STDIN;\n";
		for (const std::string &id : ids)
			script += id + '\n';
		script += "\\.\nSELECT count(*) FROM offline JOIN wanted ON offline.to_lc = lower(wanted.id);\n";
		// psql reads all of its input before it answers with one line, so writing first cannot block for good.
		std::signal(SIGPIPE, SIG_IGN); // a psql that ended early shows in its status
		std::string_view rest = script;
		while (!rest.empty()) {
			ssize_t n = write(in[1], rest.data(), rest.size());
			if (n <= 0)
				break;
			rest.remove_prefix(static_cast<size_t>(n));
		}
		close(in[1]);
		char line[64] = {};
		ssize_t n = read(out[0], line, sizeof line - 1);
		int status = 0;
		waitpid(pid, &status, 0);
		if (n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
			total = std::strtol(line, nullptr, 10);
	} else {
		close(in[1]);
	}
	close(out[0]);
	return total;
}

} // namespace

long offline_rows(const std::string &db, const std::vector<std::string> &ids)
{
	if (db.starts_with("postgresql://") || db.starts_with("postgres://"))
		return postgres_rows(db, ids);
	return sqlite_rows(db, ids);
}

} // namespace load
