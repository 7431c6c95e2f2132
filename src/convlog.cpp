// Conversation logs: file names, the line format, appending with rotation and reading the tail back.
#include "convlog.h"

#include "incoming.h"
#include "peertext.h"
#include "util.h"
#include "vornik.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kHex = "0123456789abcdef";

void add_hex(std::string &out, std::string_view prefix, unsigned char byte)
{
	out.append(prefix);
	out.push_back(kHex[byte >> 4]);
	out.push_back(kHex[byte & 15]);
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

void add_escaped(std::string &out, std::string_view text)
{
	for (size_t at = 0; at < text.size();) {
		text_unit u = next_unit(text, at);
		char c = text[at];
		if (c == '\\')
			out.append("\\\\");
		else if (c == '\n')
			out.append("\\n");
		else if (c == '\t')
			out.append("\\t");
		else if (c == '\r')
			out.append("\\r");
		else if (shown_as_is(u))
			out.append(text.substr(at, u.len));
		else
			for (size_t i = 0; i < u.len; ++i)
				add_hex(out, "\\x", static_cast<unsigned char>(text[at + i]));
		at += u.len;
	}
}

bool unescape(std::string_view in, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < in.size(); ++i) {
		if (in[i] != '\\') {
			out.push_back(in[i]);
			continue;
		}
		if (++i == in.size())
			return false;
		switch (in[i]) {
		case '\\':
			out.push_back('\\');
			break;
		case 'n':
			out.push_back('\n');
			break;
		case 't':
			out.push_back('\t');
			break;
		case 'r':
			out.push_back('\r');
			break;
		case 'x': {
			int hi = i + 2 < in.size() ? hex_value(in[i + 1]) : -1,
			    lo = hi >= 0 ? hex_value(in[i + 2]) : -1;
			// A NUL cannot be part of a message; a line holding one is no line of ours.
			if (lo < 0 || (hi | lo) == 0)
				return false;
			out.push_back(static_cast<char>(hi << 4 | lo));
			i += 2;
			break;
		}
		default:
			return false;
		}
	}
	return true;
}

// The file at name in dirfd, taken only when it is a regular file of the user's with no second name (a hard
// link would carry the log into another file).
int open_own(int dirfd, const std::string &name, int flags, struct stat &sb)
{
	// Non-blocking: a FIFO planted in place of a log must not hold the program.
	int fd = openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
	if (fd < 0)
		return -1;
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid() || sb.st_nlink != 1) {
		close(fd);
		errno = EPERM;
		return -1;
	}
	return fd;
}

bool refusal(int err) { return err == ELOOP || err == EPERM || err == ENXIO || err == EISDIR || err == ENOTDIR; }

// The last n message lines of one file, oldest first; read from the end in growing pieces.
std::vector<log_entry> file_tail(int dirfd, const std::string &name, size_t n)
{
	std::vector<log_entry> found;
	struct stat sb;
	Fd fd(open_own(dirfd, name, O_RDONLY, sb));
	if (!fd || n == 0)
		return found;
	off_t size = sb.st_size;
	std::string text;
	for (off_t piece = 64 * 1024;; piece *= 2) {
		off_t from = piece < size ? size - piece : 0;
		text.assign(static_cast<size_t>(size - from), '\0');
		ssize_t got = pread(fd.get(), text.data(), text.size(), from);
		if (got < 0)
			return found;
		text.resize(static_cast<size_t>(got));
		// A piece that starts inside a line drops that line.
		std::string_view lines(text);
		if (from > 0) {
			size_t nl = lines.find('\n');
			lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
		}
		found.clear();
		while (!lines.empty()) {
			size_t nl = lines.find('\n');
			std::string_view line = lines.substr(0, nl);
			lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
			log_entry e;
			if (parse_log_line(line, e) && e.direction != log_direction::undelivered)
				found.push_back(std::move(e));
		}
		if (found.size() >= n || from == 0)
			break;
	}
	if (found.size() > n)
		found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(n));
	return found;
}

// The data directory as the XDG rules give it: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::string logs_path()
{
	const char *xdg = std::getenv("XDG_DATA_HOME");
	if (xdg && *xdg == '/')
		return std::string(xdg) + "/vornik/logs";
	const char *home = std::getenv("HOME");
	return std::string(home ? home : "") + "/.local/share/vornik/logs";
}

// The logs directory, made with its parents where missing; -1 (after a notice) when it is a link or not the
// user's, or cannot be made.
int open_logs_dir()
{
	std::string path = logs_path();
	for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
		mkdir(path.substr(0, slash).c_str(), 0700);
	mkdir(path.c_str(), 0700);
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat sb;
	if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_uid == geteuid()) {
		if ((sb.st_mode & 07777) != 0700)
			fchmod(fd, 0700);
		return fd;
	}
	int err = fd >= 0 ? EPERM : errno;
	if (fd >= 0)
		close(fd);
	show_notice(
		"Conversation logs are off: " + path +
			(refusal(err) ? " is not a directory of yours." : ": " + std::string(std::strerror(err)) + "."),
		stdout);
	return -1;
}

// Opened at the first use, once a run.
int logs_dir()
{
	static int fd = open_logs_dir();
	return fd;
}

} // namespace

std::string log_file_name(std::string_view id)
{
	std::string name;
	for (char c : id) {
		c = id_fold(c);
		bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
			    (c == '.' && !name.empty());
		if (kept)
			name.push_back(c);
		else
			add_hex(name, "%", static_cast<unsigned char>(c));
	}
	return name.empty() ? name : name + ".log";
}

std::string log_line(const log_entry &e)
{
	std::tm local;
	char stamp[40] = "1970-01-01T00:00:00+00:00";
	if (localtime_r(&e.when, &local) &&
	    std::strftime(stamp, sizeof stamp - 1, "%Y-%m-%dT%H:%M:%S%z", &local) == 24) {
		// %z gives +hhmm; the extended form of the date wants +hh:mm.
		std::memmove(stamp + 23, stamp + 22, 3);
		stamp[22] = ':';
	}
	std::string line(stamp);
	line.append(" ").append(1, static_cast<char>(e.direction)).append(" ");
	add_escaped(line, e.text);
	line.push_back('\n');
	return line;
}

bool parse_log_line(std::string_view line, log_entry &out)
{
	constexpr size_t kStamp = 25;
	if (line.size() < kStamp + 3 || line[kStamp] != ' ' || line[kStamp + 2] != ' ')
		return false;
	std::string stamp(line.substr(0, kStamp));
	std::tm t{};
	const char *rest = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
	if (!rest || rest != stamp.c_str() + 19 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':')
		return false;
	auto two_digits = [](const char *p) {
		return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' ? (p[0] - '0') * 10 + (p[1] - '0') : -1;
	};
	int hours = two_digits(rest + 1), minutes = two_digits(rest + 4);
	if (hours < 0 || minutes < 0)
		return false;
	long offset = hours * 3600L + minutes * 60L;
	char d = line[kStamp + 1];
	if (d != '<' && d != '>' && d != '*' && d != '!')
		return false;
	if (!unescape(line.substr(kStamp + 3), out.text))
		return false;
	out.when = timegm(&t) - (rest[0] == '-' ? -offset : offset);
	out.direction = static_cast<log_direction>(d);
	return true;
}

log_result append_log(int dirfd, const std::string &name, std::string_view line, off_t rotate_at)
{
	constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND;
	struct stat sb;
	int first = open_own(dirfd, name, kFlags, sb);
	if (first >= 0 && sb.st_size > rotate_at) {
		close(first);
		if (renameat(dirfd, name.c_str(), dirfd, (name + ".1").c_str()) != 0)
			return log_result::failed;
		first = open_own(dirfd, name, kFlags, sb);
	}
	Fd fd(first);
	if (!fd)
		return refusal(errno) ? log_result::refused : log_result::failed;
	ssize_t n;
	do
		n = write(fd.get(), line.data(), line.size());
	while (n < 0 && errno == EINTR);
	if (n == static_cast<ssize_t>(line.size()))
		return log_result::written;
	int err = n < 0 ? errno : ENOSPC;
	// Half a line would join the next one; the file goes back to where it ended.
	if (n > 0 && ftruncate(fd.get(), sb.st_size) != 0)
		err = errno;
	errno = err;
	return log_result::failed;
}

std::vector<log_entry> read_last_messages(int dirfd, const std::string &name, size_t n)
{
	std::vector<log_entry> last = file_tail(dirfd, name, n);
	if (last.size() < n) {
		std::vector<log_entry> older = file_tail(dirfd, name + ".1", n - last.size());
		last.insert(last.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
	}
	return last;
}

void convlog_write(std::string_view id, log_direction direction, std::string_view text, std::time_t when)
{
	std::string name = log_file_name(id);
	if (!cfg.logs || name.empty() || logs_dir() < 0)
		return;
	static std::set<std::string> refused;
	static bool failed_once;
	switch (append_log(logs_dir(), name, log_line({when, direction, std::string(text)}))) {
	case log_result::written:
		return;
	case log_result::refused:
		if (refused.insert(name).second)
			show_notice("Not logging the conversation with " + one_row(id) + ": " + logs_path() + "/" +
					    name + " is not a regular file of yours.",
				    stdout);
		return;
	case log_result::failed:
		if (!failed_once)
			show_notice("Cannot write the conversation log " + logs_path() + "/" + name + ": " +
					    std::strerror(errno) + ". Later failures are not reported.",
				    stdout);
		failed_once = true;
		return;
	}
}

std::vector<log_entry> convlog_last(std::string_view id, size_t n)
{
	std::string name = log_file_name(id);
	if (!cfg.logs || name.empty() || logs_dir() < 0)
		return {};
	return read_last_messages(logs_dir(), name, n);
}
