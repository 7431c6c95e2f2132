// The event log: lines collected in memory and written to stderr in large writes, at most
// 100 ms late, so that a line per relayed message costs no system call of its own. A peer
// that causes lines fast gets a few a minute and a count of the rest, so that one client
// cannot fill the disk through the log.
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>

namespace ymsgd {

namespace {

std::string buffer;
time_t stamp_second = -1;
char stamp[32];
int64_t first_unwritten_ms = -1; // monotonic time of the oldest buffered line
LogLevel threshold = LogLevel::info;

constexpr size_t kFlushAt = 64 * 1024;
constexpr int64_t kMaxAgeMs = 100;

// The lines of one address in its current minute.
struct Burst {
	int64_t until_ms;
	uint32_t written;
	uint64_t held;
};
std::unordered_map<std::string, Burst> bursts;
int64_t next_count_ms = -1; // the earliest end of a minute with lines held, -1 for none
int64_t next_full_sweep_ms = 0;

constexpr uint32_t kLinesPerMinute = 100;
constexpr int64_t kMinuteMs = 60000;
// Beyond this many addresses in one minute, the lines of new ones share one count.
constexpr size_t kMaxAddresses = 4096;
constexpr std::string_view kOthers = "other addresses";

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

void append(const char *fmt, va_list ap)
{
	char line[512];
	int n = vsnprintf(line, sizeof line, fmt, ap);
	if (n < 0)
		return;
	update_stamp();
	buffer.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
	buffer.push_back('\n');
	if (first_unwritten_ms < 0)
		first_unwritten_ms = mono_ms();
	if (buffer.size() >= kFlushAt)
		log_flush();
}

void append_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void append_line(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	append(fmt, ap);
	va_end(ap);
}

// 1234567 as "1,234,567".
std::string grouped(uint64_t n)
{
	std::string digits = std::to_string(n), out;
	for (size_t i = 0; i < digits.size(); ++i) {
		if (i > 0 && (digits.size() - i) % 3 == 0)
			out.push_back(',');
		out.push_back(digits[i]);
	}
	return out;
}

void write_count(const std::string &address, const Burst &b)
{
	if (b.held > 0)
		append_line("from %s: ... and %s more in the last minute", address.c_str(), grouped(b.held).c_str());
}

// Counts the minutes over by now (all when now is -1) and forgets their addresses.
void count_ended(int64_t now)
{
	next_count_ms = -1;
	for (auto it = bursts.begin(); it != bursts.end();) {
		if (now < 0 || it->second.until_ms <= now) {
			write_count(it->first, it->second);
			it = bursts.erase(it);
			continue;
		}
		if (it->second.held > 0 && (next_count_ms < 0 || it->second.until_ms < next_count_ms))
			next_count_ms = it->second.until_ms;
		++it;
	}
}

// The record of address's current minute; true when its line is to be written.
bool admit(std::string_view address)
{
	int64_t now = mono_ms();
	auto it = bursts.find(std::string(address));
	if (it == bursts.end()) {
		if (bursts.size() >= kMaxAddresses && now >= next_full_sweep_ms) {
			count_ended(now);
			next_full_sweep_ms = now + 1000; // a flood of new addresses must not scan them all each time
		}
		std::string key(bursts.size() >= kMaxAddresses ? kOthers : address);
		it = bursts.try_emplace(std::move(key), Burst{now + kMinuteMs, 0, 0}).first;
	}
	if (it->second.until_ms <= now) {
		write_count(it->first, it->second);
		it->second = Burst{now + kMinuteMs, 0, 0};
	}
	Burst &b = it->second;
	if (b.written < kLinesPerMinute) {
		++b.written;
		return true;
	}
	if (b.held++ == 0 && (next_count_ms < 0 || b.until_ms < next_count_ms))
		next_count_ms = b.until_ms;
	return false;
}

} // namespace

void set_log_level(LogLevel level) { threshold = level; }

bool parse_log_level(std::string_view name, LogLevel &level)
{
	static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
		{"error", LogLevel::error},
		{"warn", LogLevel::warn},
		{"info", LogLevel::info},
		{"debug", LogLevel::debug},
	};
	for (const auto &[n, l] : kNames)
		if (name == n) {
			level = l;
			return true;
		}
	return false;
}

void log_line(const char *fmt, ...)
{
	if (threshold < LogLevel::info)
		return;
	va_list ap;
	va_start(ap, fmt);
	append(fmt, ap);
	va_end(ap);
}

void log_at(LogLevel level, const char *fmt, ...)
{
	if (threshold < level)
		return;
	va_list ap;
	va_start(ap, fmt);
	append(fmt, ap);
	va_end(ap);
}

void log_from(LogLevel level, std::string_view address, const char *fmt, ...)
{
	if (threshold < level || (threshold < LogLevel::debug && !admit(address)))
		return;
	va_list ap;
	va_start(ap, fmt);
	append(fmt, ap);
	va_end(ap);
}

int log_due_ms(int64_t now_ms)
{
	int64_t due = -1;
	if (!buffer.empty())
		due = first_unwritten_ms + kMaxAgeMs;
	if (next_count_ms >= 0 && (due < 0 || next_count_ms < due))
		due = next_count_ms;
	if (due < 0)
		return -1;
	return due <= now_ms ? 0 : static_cast<int>(due - now_ms);
}

void log_flush_due(int64_t now_ms)
{
	if (next_count_ms >= 0 && now_ms >= next_count_ms)
		count_ended(now_ms);
	if (!buffer.empty() && now_ms - first_unwritten_ms >= kMaxAgeMs)
		log_flush();
}

void log_close()
{
	count_ended(-1);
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
