// One run of a scenario: the workers' login and meeting points, the split over threads, the login figures.
#include "run.h"

#include "proc.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

namespace load {

Worker::Worker(Shared &sh, int first, int count, int nth)
    : Connections(sh, sh.opt.prefix, first, count), sh_(sh), nth_(nth), first_(first)
{
}

void Worker::run()
{
	// The limit on logins in flight is for the whole run, so each worker gets its share: 100 over
	// 8 threads is 12 each. With more threads than logins allowed the division gives 0, and max
	// keeps one.
	login(std::max(1, sh_.opt.inflight / sh_.opt.threads), sh_.opt.timeout, sh_.opt.pair_gap);
	sh_.gate.arrive_and_wait(); // everyone is logged in (or gave up)
	work();
	sh_.gate.arrive_and_wait(); // the scenario is over
}

void Worker::queue_numbered(Conn &from, std::string_view to, int64_t stamp)
{
	text_.clear();
	text_ += "msg ";
	text_ += std::to_string(from.sent);
	if (stamp) {
		text_ += " t=";
		text_ += std::to_string(stamp);
		text_ += ' ';
	}
	queue_text(from, to);
}

void Worker::queue_text(Conn &from, std::string_view to)
{
	// Padding only adds: a text already longer than the text size goes out whole.
	if (static_cast<int>(text_.size()) < sh_.opt.text_size)
		text_.append(sh_.opt.text_size - text_.size(), 'x');
	queue_message(from, to, text_);
}

int64_t stamp_of(std::string_view text)
{
	// Stays 0 when there is no "t=" or no digits follow it, as from_chars leaves its result alone
	// on failure.
	int64_t sent = 0;
	auto at = text.find("t=");
	if (at != std::string_view::npos)
		std::from_chars(text.data() + at + 2, text.data() + text.size(), sent);
	return sent;
}

void raise_max(std::atomic<int64_t> &max, int64_t v)
{
	int64_t prev = max.load();
	// A failed exchange reloads prev, so the loop ends as soon as another thread has stored a
	// value at least as high.
	while (v > prev && !max.compare_exchange_weak(prev, v)) {
	}
}

Run::Run(Shared &sh, int total, int unit, const MakeWorker &make) : sh_(sh), total_(total)
{
	raise_fd_limit(static_cast<size_t>(total) + 64);
	const int threads = sh.opt.threads, units = total / unit;
	int at = 0;
	for (int t = 0; t < threads; ++t) {
		// The first units % threads workers take one unit more: 10 pairs over 4 threads give 6, 6,
		// 4 and 4 sessions.
		int n = (units / threads + (t < units % threads ? 1 : 0)) * unit;
		workers_.push_back(make(sh.opt.first + at, n, t));
		at += n;
	}
	int64_t t0 = now_ns();
	// Threads start only after workers_ is complete: each lambda holds a reference to its element,
	// which a later push_back could move.
	for (auto &w : workers_)
		threads_.emplace_back([&w] { w->run(); });
	// The main thread is the extra one in the gate's count. It passes when the slowest worker has
	// finished logging in, so that one sets login_s_.
	sh.gate.arrive_and_wait();
	login_s_ = (now_ns() - t0) / 1e9;
	in_ = sh.logged_in.load();
}

void Run::report_logins(bool timed) const
{
	print_header();
	figure("sessions logged in", static_cast<double>(in_), "sessions");
	if (timed)
		figure("time to log all in", login_s_, "s");
	note_failures();
}

void Run::print_header() const
{
	std::string ports;
	for (int p : sh_.opt.ports)
		ports += (ports.empty() ? "" : ",") + std::to_string(p);
	std::printf("%s: %d sessions over %d threads, port%s %s\n", sh_.opt.mode.c_str(), total_, sh_.opt.threads,
		    sh_.opt.ports.size() > 1 ? "s" : "", ports.c_str());
}

void Run::note_failures() const
{
	if (in_ < total_)
		std::fprintf(stderr, "ymsg_load: %ld of %d sessions failed to log in\n", sh_.failed.load(), total_);
}

void Run::finish()
{
	// The gate comes before the join: workers wait there at the end of run(), and joining first
	// would never return.
	wait_end();
	join();
}

void Run::join()
{
	for (auto &t : threads_)
		t.join();
}

} // namespace load
