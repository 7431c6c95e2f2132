// What the load generator reads about processes: the clock, a process's memory and CPU time, the descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace load {

// The monotonic clock in nanoseconds.
int64_t now_ns();
void sleep_s(double s);

// VmRSS of a process in KiB, or -1.
long rss_kib(int pid);
// User plus system CPU seconds of a process, or -1.
double cpu_seconds(int pid);
// The same for this process, all its threads.
double own_cpu_seconds();

// Raises the soft descriptor limit towards need; says so on standard error when it cannot reach it.
void raise_fd_limit(size_t need);

} // namespace load
