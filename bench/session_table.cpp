// The sessions' table filled by logins one at a time: the longest single login's insert, grown as it goes and sized
// before the first, at each count of sessions. A rehash holds up the whole loop for that long. The same for the
// timers' heap, one timer per session, as the loop keeps it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// As the loop's timer: when, whose, and what to do.
struct Timer {
	int64_t at;
	int fd;
	uint64_t serial;
	std::function<void(int)> fn;
	bool operator>(const Timer &o) const { return at > o.at; }
};

double worst_timer_ms(size_t timers, bool sized)
{
	// What the loop's priority_queue does on push; a queue built around a moved vector trips a false warning of
	// GCC's optimiser at -O3.
	std::vector<Timer> heap;
	if (sized)
		heap.reserve(timers);
	double worst = 0;
	for (size_t i = 0; i < timers; ++i) {
		auto t0 = std::chrono::steady_clock::now();
		heap.push_back({static_cast<int64_t>(timers - i), static_cast<int>(i), i, [](int) {}});
		std::push_heap(heap.begin(), heap.end(), std::greater<>());
		std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
		worst = std::max(worst, took.count());
	}
	return worst;
}

} // namespace

int main()
{
	std::printf("%-12s %22s %22s %22s %22s\n", "sessions", "grown: worst insert", "sized: worst insert",
		    "grown: worst timer", "sized: worst timer");
	for (size_t n : {10000, 100000, 1000000})
		std::printf("%-12zu %19.3f ms %19.3f ms %19.3f ms %19.3f ms\n", n, worst_insert_ms(n, false),
			    worst_insert_ms(n, true), worst_timer_ms(n, false), worst_timer_ms(n, true));
}
