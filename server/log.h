// The server's event log on stderr: one line per event, buffered and written in batches.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace ymsgd {

// Formats one line (no newline needed) with a UTC time stamp into the buffer.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes what is buffered; also done when the buffer grows large.
void log_flush();
// Milliseconds (monotonic clock) until buffered lines are due to be written; -1 when none are.
int log_due_ms(int64_t now_ms);
// Writes the buffer once its oldest line is due.
void log_flush_due(int64_t now_ms);

} // namespace ymsgd
