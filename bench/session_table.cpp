// The sessions' table filled by logins one at a time: the longest single login's insert, grown as it goes and sized
// before the first, at each count of sessions. A rehash holds up the whole loop for that long.
#include <chrono>
#include <cstdio>
#include <string>

#include "core.h"

namespace {

double worst_insert_ms(size_t sessions, bool sized)
{
	ymsgd::IdMap<ymsgd::Conn *> online;
	if (sized)
		online.reserve(sessions);
	double worst = 0;
	char id[32];
	for (size_t i = 0; i < sessions; ++i) {
		std::snprintf(id, sizeof id, "s%07zu", i);
		auto t0 = std::chrono::steady_clock::now();
		online[id] = nullptr;
		std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
		worst = std::max(worst, took.count());
	}
	return worst;
}

} // namespace

int main()
{
	std::printf("%-12s %22s %22s\n", "sessions", "grown: worst insert", "sized: worst insert");
	for (size_t n : {10000, 100000, 1000000})
		std::printf("%-12zu %19.3f ms %19.3f ms\n", n, worst_insert_ms(n, false), worst_insert_ms(n, true));
}
