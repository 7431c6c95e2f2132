// The event log: lines collected in memory and written to stderr in one write per loop turn,
// so that a line per relayed message costs no system call of its own.
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace ymsgd {

namespace {

std::string buffer;
time_t stamp_second = -1;
char stamp[32];

constexpr size_t kFlushAt = 64 * 1024;

void update_stamp()
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	if (now.tv_sec != stamp_second) {
		stamp_second = now.tv_sec;
		tm t;
		gmtime_r(&now.tv_sec, &t);
		strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
	}
	char ms[24];
	snprintf(ms, sizeof ms, ".%03ldZ ", now.tv_nsec / 1000000);
	buffer.append(stamp).append(ms);
}

} // namespace

void log_line(const char *fmt, ...)
{
	update_stamp();
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	buffer.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
	buffer.push_back('\n');
	if (buffer.size() >= kFlushAt)
		log_flush();
}

void log_flush()
{
	size_t done = 0;
	while (done < buffer.size()) {
		ssize_t n = write(STDERR_FILENO, buffer.data() + done, buffer.size() - done);
		if (n > 0)
			done += static_cast<size_t>(n);
		else if (n < 0 && errno == EINTR)
			continue;
		else
			break; // a log that cannot be written must not stop the server
	}
	buffer.clear();
	if (buffer.capacity() > 4 * kFlushAt)
		std::string().swap(buffer);
}

} // namespace ymsgd
