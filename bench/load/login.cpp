// The login scenario: sessions log in and stay idle; how fast they got in, the server's memory per idle session.
#include "proc.h"
#include "scenarios.h"

#include <cstdio>

namespace load {

int run_login(Shared &sh)
{
	const Options &opt = sh.opt;
	long rss_before = opt.server_pid ? rss_kib(opt.server_pid) : -1;
	Run run(sh, opt.sessions, 1,
		[&sh](int first, int count, int nth) { return std::make_unique<Worker>(sh, first, count, nth); });
	const long in = run.logged_in();
	run.print_header();
	figure("sessions logged in", static_cast<double>(in), "sessions", "10000 all", run.all_in() && in >= 10000);
	figure("time to log all in", run.login_seconds(), "s");
	figure("logins per second", in / run.login_seconds(), "logins/s");
	run.note_failures();
	if (opt.server_pid) {
		sleep_s(1.0); // lets the server finish sending the login answers
		long rss_after = rss_kib(opt.server_pid);
		double per = in > 0 ? (rss_after - rss_before) * 1024.0 / in : 0;
		std::printf("%-40s %12ld KiB before, %ld KiB after\n", "server VmRSS", rss_before, rss_after);
		figure("server memory per idle session", per / 1024.0, "KiB", "<= 8 KiB", per <= 8 * 1024);
	}
	sleep_s(opt.hold);
	run.finish();
	sh.problems.summary();
	return run.all_in() ? 0 : 1;
}

} // namespace load
