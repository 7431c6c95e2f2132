// The server's event log on stderr: one line per event, buffered and written once per loop turn.
#pragma once

#include <cstdarg>

namespace ymsgd {

// Formats one line (no newline needed) with a UTC time stamp into the buffer.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes what is buffered; also done when the buffer grows large.
void log_flush();

} // namespace ymsgd
