// One run of a scenario: the sessions split over threads, each thread's worker, and the main thread's side of it.
#pragma once

#include "options.h"
#include "wire.h"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace load {

// What every thread of a run shares.
struct Shared : Wiring {
	explicit Shared(const Options &o) : opt(o), gate(o.threads + 1) {}
	Options opt;
	std::atomic<bool> stop{false};
	// The workers and the main thread meet here twice: when all sessions are logged in, and when the scenario is over.
	std::barrier<> gate;
};

// One thread's share of the sessions: it logs them in, waits for the others, does its part of the scenario,
// and waits again.
class Worker : public Connections {
public:
	Worker(Shared &sh, int first, int count, int nth);
	void run();

protected:
	virtual void work() {}
	// The session's place among all sessions of the run.
	int number(const Conn &c) const { return first_ - sh_.opt.first + index(c); }
	// Queues a message to `to` that says which of the sender's messages it is and, given a stamp, when it left.
	void queue_numbered(Conn &from, std::string_view to, int64_t stamp);
	// Queues text_, padded to the text size, as a message to `to`.
	void queue_text(Conn &from, std::string_view to);

	Shared &sh_;
	const int nth_;
	std::string text_;

private:
	const int first_;
};

// The send time queue_numbered wrote into a message's text, or 0.
int64_t stamp_of(std::string_view text);

// Raises a maximum that several threads write.
void raise_max(std::atomic<int64_t> &max, int64_t v);

using MakeWorker = std::function<std::unique_ptr<Worker>(int first, int count, int nth)>;

// The main thread's side of a run. The scenario measures while the workers work, then waits for their end
// and joins them.
class Run {
public:
	// Splits `total` sessions over the threads in units of `unit` (2 keeps both ends of a pair in one thread),
	// starts the workers and waits until every session is logged in or has given up.
	Run(Shared &sh, int total, int unit, const MakeWorker &make);

	// The login phase's lines: the mode, the sessions logged in, the time it took when `timed`, and the failures.
	void report_logins(bool timed) const;
	void print_header() const;
	// On standard error, when some sessions did not log in.
	void note_failures() const;

	int total() const { return total_; }
	long logged_in() const { return in_; }
	bool all_in() const { return in_ == total_; }
	double login_seconds() const { return login_s_; }

	// Waits until every worker has finished its part of the scenario.
	void wait_end() { sh_.gate.arrive_and_wait(); }
	void join();
	// Waits for the end, then joins.
	void finish();

private:
	Shared &sh_;
	int total_;
	std::vector<std::unique_ptr<Worker>> workers_;
	std::vector<std::thread> threads_;
	double login_s_ = 0;
	long in_ = 0;
};

} // namespace load
