// The admin commands, each one transaction on the store; passwords from a no-echo prompt or one line of stdin.
#include "admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "auth.h"
#include "names.h"
#include "no_echo.h"
#include "store.h"

namespace ymsgd {

namespace {

constexpr int kBusyMs = 10000;
// Caps both ways of giving a password, but not alike: prompt reads on to the newline and drops the
// bytes past 65536, while piped input over the cap is an error.
constexpr size_t kMaxPasswordInput = 64 * 1024;

// Gives back 1, the failure status, so a command can print its reason and fail in one return
// statement.
int refuse(const std::string &why)
{
	fprintf(stderr, "ymsgd: %s\n", why.c_str());
	return 1;
}

// The store db names, or null after a message.
std::unique_ptr<Store> open_or_refuse(const std::string &db)
{
	std::string why;
	std::unique_ptr<Store> s = open_store(db, kBusyMs, why);
	if (!s)
		refuse(why);
	return s;
}

// Prompts go to stderr, which leaves stdout to the result line that finish prints.
std::optional<std::string> prompt(const char *text)
{
	fputs(text, stderr);
	fflush(stderr);
	std::string line;
	{
		// The inner block ends the no-echo mode before the newline below is written. Each prompt
		// has its own NoEcho, and its default TCSAFLUSH drops keys typed ahead of it.
		NoEcho quiet;
		char c;
		for (;;) {
			ssize_t n = read(STDIN_FILENO, &c, 1);
			if (n < 0 && errno == EINTR)
				continue;
			// End of input or a read error ends the line as a newline does. With nothing typed the
			// answer is empty, which read_password refuses.
			if (n <= 0 || c == '\n')
				break;
			if (line.size() < kMaxPasswordInput)
				line += c;
		}
	}
	// The user's own Enter was not echoed, so the cursor is still on the prompt's line.
	fputs("\n", stderr);
	return line;
}

// The password: asked twice on a terminal, else exactly one line of standard input.
std::optional<std::string> read_password(std::string &why)
{
	std::string pw;
	if (isatty(STDIN_FILENO)) {
		auto first = prompt("Password: ");
		auto again = prompt("Again: ");
		if (!first || !again || *first != *again) {
			why = "the passwords differ";
			return std::nullopt;
		}
		pw = *first;
	} else {
		std::string in;
		char buf[4096];
		// Reads to end of input rather than to the first newline, so that a second line is noticed
		// instead of ignored.
		for (;;) {
			ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			in.append(buf, static_cast<size_t>(n));
			// Tested after each append, so the string never grows past the cap by more than one
			// 4096-byte buffer.
			if (in.size() > kMaxPasswordInput) {
				why = "standard input is too long for a password";
				return std::nullopt;
			}
		}
		size_t nl = in.find('\n');
		if (nl != std::string::npos) {
			// The first newline must be the last byte: "secret\n" has it at 6 of 7 bytes and
			// passes, "a\nb" has it at 1 of 3 and is refused. Input without a newline is taken
			// whole.
			if (nl + 1 != in.size()) {
				why = "standard input must hold exactly one line, the password";
				return std::nullopt;
			}
			in.resize(nl);
			// Lines ending in CR LF give the same password as those ending in LF; a CR with no
			// newline after it stays part of the password.
			if (!in.empty() && in.back() == '\r')
				in.pop_back();
		}
		pw = std::move(in);
	}
	if (pw.empty()) {
		why = "an empty password is refused";
		return std::nullopt;
	}
	return pw;
}

// On nullopt the reason is already printed, so callers just return 1.
std::optional<ymsg::PasswordHashes> password_from_user()
{
	std::string why;
	std::optional<std::string> pw = read_password(why);
	if (!pw) {
		refuse(why);
		return std::nullopt;
	}
	auto h = ymsg::password_hashes(*pw);
	if (!h)
		refuse("this password cannot be hashed (a NUL byte in it?)");
	return h;
}

// Hashes nobody can log in with: not derived from any password.
ymsg::PasswordHashes unusable_hashes()
{
	unsigned char raw[32];
	ymsg::random_bytes(raw, sizeof raw);
	return {"!" + ymsg::y64_encode(raw, 16), "!" + ymsg::y64_encode(raw + 16, 16)};
}

// 0 for a valid id, otherwise refuse's 1, so callers use it directly as a condition.
int check_id(const std::string &id)
{
	if (valid_id(id))
		return 0;
	return refuse("invalid id \"" + log_safe(id) + "\": 1 to 64 of A-Z a-z 0-9 _ . -");
}

// Opens the store and finds the account; its stored spelling, or nullopt after a message.
std::optional<std::string> existing(std::unique_ptr<Store> &s, const std::string &db, const std::string &id)
{
	// The id is checked first, so a malformed one never opens the store. The store lands in the
	// caller's pointer, which must outlive its use in the transaction that follows.
	if (check_id(id) || !(s = open_or_refuse(db)))
		return std::nullopt;
	Lookup<std::string> stored = s->account_id(lower(id));
	if (stored.failed)
		refuse(s->error());
	else if (!stored)
		refuse("no such account: " + id);
	return stored.row;
}

// Prints the success line only once the commit has gone through.
int finish(Store &s, const std::string &done)
{
	if (!s.commit())
		return refuse(s.error());
	printf("%s\n", done.c_str());
	return 0;
}

int failed(Store &s)
{
	// Copied before the rollback, so that the message is that of the step that failed.
	std::string why = s.error();
	s.rollback();
	return refuse(why);
}

std::string octal_mode(mode_t m)
{
	// The mask leaves at most four octal digits, which fit with the NUL: 0100644 becomes "0644".
	char buf[8];
	snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
	return buf;
}

// "a.db" gives ".", "/a.db" gives "/", and "/srv/y/a.db" gives "/srv/y".
std::string parent_directory(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// Returns the first complaint found, or an empty string for none. A path that stat fails on is
// passed over, so a database not yet created draws no complaint about its files.
std::string unsafe_database(const std::string &db)
{
	std::string dir = parent_directory(db);
	struct stat st;
	if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
		return "the directory " + dir + " of the database is writable by others (mode " + octal_mode(st.st_mode) +
		       "), who could replace the accounts; run chmod o-w " + dir;
	// The suffixes are those of SQLite's write-ahead log and shared-memory files, which sit beside
	// the database.
	for (const char *suffix : {"", "-wal", "-shm"}) {
		std::string file = db + suffix;
		if (stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
			return file + " is open to group or others (mode " + octal_mode(st.st_mode) +
			       ") and holds password hashes, which log in as the password does; run chmod 600 " + file;
	}
	return {};
}

// Every id is checked before the password is asked for, and the transaction begins only after it,
// so none is held open while someone types. All the accounts get the same hashes, and one failed
// add rolls back the whole batch.
int cmd_useradd(const std::string &db, const std::vector<std::string> &ids)
{
	std::unordered_set<std::string> seen;
	for (const std::string &id : ids) {
		if (check_id(id))
			return 1;
		// Compared in lower case, so "Bob" and "bob" count as the same id given twice.
		if (!seen.insert(lower(id)).second)
			return refuse("id given twice: " + id);
	}
	std::unique_ptr<Store> store = open_or_refuse(db);
	if (!store)
		return 1;
	Store &s = *store;
	for (const std::string &id : ids) {
		Lookup<std::string> stored = s.account_id(lower(id));
		if (stored.failed)
			return refuse(s.error());
		if (stored)
			return refuse("account exists: " + *stored);
	}
	auto h = password_from_user();
	if (!h)
		return 1;
	if (!s.begin())
		return failed(s);
	for (const std::string &id : ids)
		if (!s.add_account(id, *h))
			return failed(s);
	return finish(s, ids.size() == 1 ? "added " + ids[0] : "added " + std::to_string(ids.size()) + " accounts");
}

int cmd_passwd(const std::string &db, const std::string &id)
{
	std::unique_ptr<Store> store;
	// Looked up before the prompt, so a mistyped id fails without a password being typed.
	auto stored = existing(store, db, id);
	if (!stored)
		return 1;
	Store &s = *store;
	auto h = password_from_user();
	if (!h)
		return 1;
	if (!s.begin() || !s.set_password(lower(id), *h))
		return failed(s);
	return finish(s, "password changed for " + *stored);
}

int cmd_userdel(const std::string &db, const std::string &id)
{
	std::unique_ptr<Store> store;
	auto stored = existing(store, db, id);
	if (!stored)
		return 1;
	Store &s = *store;
	if (!s.begin() || !s.delete_account(lower(id)))
		return failed(s);
	// The name printed is the copy fetched before the deletion, in its stored spelling.
	return finish(s, "deleted " + *stored);
}

int cmd_lock(const std::string &db, const std::string &id, bool locked)
{
	std::unique_ptr<Store> store;
	auto stored = existing(store, db, id);
	if (!stored)
		return 1;
	Store &s = *store;
	if (!s.begin() || !s.set_locked(lower(id), locked))
		return failed(s);
	return finish(s, (locked ? "locked " : "unlocked ") + *stored);
}

int cmd_buddy_add(const std::string &db, const std::string &owner, const std::string &group,
		  const std::vector<std::string> &buddies)
{
	if (!valid_group(group))
		return refuse("invalid group \"" + log_safe(group) + "\": 1 to 64 bytes without : , CR or LF");
	for (const std::string &b : buddies)
		if (check_id(b))
			return 1;
	std::unique_ptr<Store> store;
	auto stored = existing(store, db, owner);
	if (!stored)
		return 1;
	Store &s = *store;
	if (!s.begin())
		return failed(s);
	std::string owner_lc = lower(owner);
	size_t added = 0;
	for (const std::string &b : buddies) {
		// Only a failure undoes the batch; any other result lets the loop go on, and just the new
		// entries are counted, as in "added 2 of 3".
		AddResult r = s.add_buddy(owner_lc, group, b);
		if (r == AddResult::failed)
			return failed(s);
		added += r == AddResult::added;
	}
	return finish(s, "added " + std::to_string(added) + " of " + std::to_string(buddies.size()) + " to " + *stored +
				 "'s group " + group);
}

// Can be run again on the same store: accounts already there get the new password instead of
// stopping the command.
int cmd_demo(const std::string &db)
{
	static const char *const kUsers[] = {"alice", "bob", "carol", "dave"};
	struct Entry {
		const char *owner, *group, *buddy;
	};
	// Each owner is in kUsers and each buddy is there or is echo, all set up earlier in the same
	// transaction.
	static const Entry kLists[] = {
		{"alice", "Friends", "bob"}, {"alice", "Friends", "carol"}, {"alice", "Friends", "echo"},
		{"alice", "Work", "dave"},   {"bob", "Friends", "alice"},   {"bob", "Friends", "carol"},
		{"bob", "Friends", "echo"},  {"bob", "Work", "dave"},       {"carol", "Friends", "alice"},
		{"carol", "Friends", "bob"}, {"carol", "Friends", "echo"},  {"carol", "Family", "dave"},
		{"dave", "Work", "alice"},   {"dave", "Work", "bob"},       {"dave", "Friends", "carol"},
		{"dave", "Friends", "echo"},
	};
	std::unique_ptr<Store> store = open_or_refuse(db);
	if (!store)
		return 1;
	Store &s = *store;
	auto h = password_from_user();
	if (!h)
		return 1;
	if (!s.begin())
		return failed(s);
	// These names are already lower case, so they serve as lookup keys without lower().
	for (const char *u : kUsers) {
		Lookup<std::string> known = s.account_id(u);
		if (known.failed || !(known ? s.set_password(u, *h) : s.add_account(u, *h)))
			return failed(s);
	}
	Lookup<std::string> echo = s.account_id("echo");
	// Fresh random hashes are set on each run, so the password typed for the others never applies
	// to echo.
	if (echo.failed ||
	    !(echo ? s.set_echo("echo", unusable_hashes()) : s.add_account("echo", unusable_hashes(), true)))
		return failed(s);
	for (const Entry &e : kLists)
		if (s.add_buddy(e.owner, e.group, e.buddy) == AddResult::failed)
			return failed(s);
	return finish(s, "demo accounts alice, bob, carol and dave (with the password given) and echo are ready in " + printable_db(db));
}

} // namespace ymsgd
