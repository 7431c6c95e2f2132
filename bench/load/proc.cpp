// What the load generator reads about processes: the clock, /proc figures, getrusage and the descriptor limit.
#include "proc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace load {

// The steady clock does not jump when the system time is set, so differences are sound; the value
// itself is no date.
int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Gives -1 when the file cannot be read or has no VmRSS line. The parse skips the blanks after the
// label and stops before the unit.
long rss_kib(int pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::strtol(line.c_str() + 6, nullptr, 10);
	return -1;
}

double cpu_seconds(int pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	// The command name may itself contain spaces and parentheses, so fields are counted from the
	// last one.
	size_t paren = s.rfind(')');
	if (paren == std::string::npos)
		return -1;
	// After the command: state is field 3, utime 14, stime 15.
	const char *p = s.c_str() + paren + 2;
	unsigned long long v[13] = {};
	char state;
	if (std::sscanf(p, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &v[0], &v[1], &v[2],
			&v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
		return -1;
	// v[0] is field 4, which puts utime at v[10] and stime at v[11]. At 100 ticks a second, 250 +
	// 50 ticks make 3 seconds.
	return static_cast<double>(v[10] + v[11]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void raise_fd_limit(size_t need)
{
	rlimit rl{};
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return;
	// The soft limit can rise only to the hard one: with 4096 hard and 10000 needed, it becomes
	// 4096 and the warning follows.
	rlim_t want = std::min<rlim_t>(rl.rlim_max, need);
	if (rl.rlim_cur < want) {
		rl.rlim_cur = want;
		setrlimit(RLIMIT_NOFILE, &rl);
		// Read back so that the check below sees the limit in force even if raising it failed.
		getrlimit(RLIMIT_NOFILE, &rl);
	}
	if (rl.rlim_cur < need)
		std::fprintf(stderr, "ymsg_load: descriptor limit %llu is below the %zu needed\n",
			     static_cast<unsigned long long>(rl.rlim_cur), need);
}

} // namespace load
