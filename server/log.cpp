// The event log: lines collected in memory and written to stderr in large writes, at most
// 100 ms late, so that a line per relayed message costs no system call of its own.
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string>

namespace ymsgd {

namespace {

std::string buffer;
time_t stamp_second = -1;
char stamp[32];
int64_t first_unwritten_ms = -1; // monotonic time of the oldest buffered line

constexpr size_t kFlushAt = 64 * 1024;
constexpr int64_t kMaxAgeMs = 100;

int64_t mono_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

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
	if (first_unwritten_ms < 0)
		first_unwritten_ms = mono_ms();
	if (buffer.size() >= kFlushAt)
		log_flush();
}

int log_due_ms(int64_t now_ms)
{
	if (buffer.empty())
		return -1;
	int64_t left = first_unwritten_ms + kMaxAgeMs - now_ms;
	return left < 0 ? 0 : static_cast<int>(left);
}

void log_flush_due(int64_t now_ms)
{
	if (!buffer.empty() && now_ms - first_unwritten_ms >= kMaxAgeMs)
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
	first_unwritten_ms = -1;
	if (buffer.capacity() > 4 * kFlushAt)
		std::string().swap(buffer);
}

} // namespace ymsgd
