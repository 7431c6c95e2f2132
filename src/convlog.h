// Conversation logs (LOGS): a file per partner in the user's data directory, a line per message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

enum class log_direction : char { received = '<', sent = '>', offline = '*', undelivered = '!' };

struct log_entry {
	std::time_t when;
	log_direction direction;
	std::string text;
};

// A log is moved aside once it has grown past this, at the next message.
constexpr off_t kLogRotateAt = 10 * 1024 * 1024;

// The partner's file: ASCII letters folded to lower case (ids are matched without case); letters, digits, "_",
// "-" and a "." that is not first kept; every other byte, "%" included, as %HH. So two ids share a file only
// when they are the same id. Empty for the empty id.
std::string log_file_name(std::string_view id);

// "2026-12-24T01:20:00+01:00 < text\n": local time with its offset, the direction, and the text with "\" as \\,
// newline, tab and return as \n \t \r, and every other byte of a control or invisible character (or of none) as
// \xHH, so a line is one message and reads back to the same bytes.
std::string log_line(const log_entry &e);
// The line (without its newline) read back; false when it is no log line.
bool parse_log_line(std::string_view line, log_entry &out);

enum class log_result { written, refused, failed };
// Appends the line to the file `name` in the directory dirfd, opened without following a link and taken only
// when it is a regular file of the user's with one name; a file past rotate_at is first renamed to name.1. A failed
// write leaves no part of the line behind; errno tells why.
log_result append_log(int dirfd, const std::string &name, std::string_view line, off_t rotate_at = kLogRotateAt);
// The last n messages of name.1 and name (the undelivered notes skipped), oldest first.
std::vector<log_entry> read_last_messages(int dirfd, const std::string &name, size_t n);

// With LOGS set: the message in the partner's log, as it is shown. A refused directory or file and the first
// failed write each give one notice; nothing ever ends the program.
void convlog_write(std::string_view id, log_direction direction, std::string_view text, std::time_t when);
// With LOGS set, the partner's last n messages from the log; else none.
std::vector<log_entry> convlog_last(std::string_view id, size_t n);
