// The server's event log on stderr: one line per event, buffered and written in batches.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string_view>

namespace ymsgd {

// From the fewest lines to the most: each level writes its own lines and those before it.
enum class LogLevel { error, warn, info, debug };

// info unless set.
void set_log_level(LogLevel level);
// "error", "warn", "info" or "debug"; false for any other name.
bool parse_log_level(std::string_view name, LogLevel &level);

// Formats one line (no newline needed) with a UTC time stamp into the buffer, at info.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_at(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line that the peer at address caused. Below debug, past a few lines a minute from one
// address the rest are only counted, and one line tells how many when the minute is over.
void log_from(LogLevel level, std::string_view address, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
// Writes what is buffered; also done when the buffer grows large.
void log_flush();
// Milliseconds (monotonic clock) until buffered lines or a count are due to be written; -1 when
// none are.
int log_due_ms(int64_t now_ms);
// Writes the buffer once its oldest line is due, and the counts of minutes that are over.
void log_flush_due(int64_t now_ms);
// At the end: the counts held so far, then the buffer.
void log_close();

} // namespace ymsgd
