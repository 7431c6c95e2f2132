// How much of its time the loop spends working, judged every 100 ms: busy past a half, quiet again below a fifth.
#pragma once

#include <cstdint>

namespace ymsgd {

class LoadMeter {
public:
	// The first window starts at now_ns (monotonic nanoseconds).
	void start(int64_t now_ns) { window_start_ns_ = now_ns; }
	// The loop worked from start_ns to end_ns; says in the log when it turns busy or quiet.
	void worked(int64_t start_ns, int64_t end_ns);
	bool busy() const { return busy_; }

private:
	bool busy_ = false;
	int64_t busy_ns_ = 0; // time spent working in the current window
	int64_t window_start_ns_ = 0;
};

} // namespace ymsgd
