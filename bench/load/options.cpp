// The load generator's command line: parsing, checking and the usage message.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace load {
namespace {

[[noreturn]] void usage(const char *why)
{
	std::fprintf(stderr,
		     "ymsg_load: %s\n"
		     "usage: ymsg_load login|relay|latency|offline|soak --port P [--host H] [--prefix u] [--first N]\n"
		     "  [--sessions N] [--pairs N] [--threads N] [--window N] [--rate R] [--seconds S] [--warmup S]\n"
		     "  [--messages N] [--to-prefix o] [--to-count N] [--inflight N] [--timeout S] [--hold S]\n"
		     "  [--server-pid PID] [--text-size N] [--dump FILE]\n"
		     "  soak: [--period S] [--hot FRACTION] [--hot-period S] [--report S] [--max-growth PCT] [--drain S] [--churn S] [--away S]\n"
		     "The accounts' shared password is read as one line from standard input.\n",
		     why);
	std::exit(2);
}

template <class T> T number(const char *name, const char *s)
{
	T v{};
	const char *end = s + std::strlen(s);
	auto [p, ec] = std::from_chars(s, end, v);
	if (ec != std::errc() || p != end)
		usage((std::string("bad number for ") + name).c_str());
	return v;
}

} // namespace

Options parse(int argc, char **argv)
{
	if (argc < 2)
		usage("no mode");
	Options o;
	o.mode = argv[1];
	if (o.mode != "login" && o.mode != "relay" && o.mode != "latency" && o.mode != "offline" && o.mode != "soak")
		usage("unknown mode");
	for (int i = 2; i < argc; ++i) {
		std::string a = argv[i];
		if (i + 1 >= argc)
			usage(("missing value for " + a).c_str());
		const char *v = argv[++i];
		if (a == "--host")
			o.host = v;
		else if (a == "--port")
			o.port = number<int>("--port", v);
		else if (a == "--prefix")
			o.prefix = v;
		else if (a == "--first")
			o.first = number<int>("--first", v);
		else if (a == "--to-prefix")
			o.to_prefix = v;
		else if (a == "--to-count")
			o.to_count = number<int>("--to-count", v);
		else if (a == "--sessions")
			o.sessions = number<int>("--sessions", v);
		else if (a == "--pairs")
			o.pairs = number<int>("--pairs", v);
		else if (a == "--threads")
			o.threads = number<int>("--threads", v);
		else if (a == "--window")
			o.window = number<int>("--window", v);
		else if (a == "--rate")
			o.rate = number<double>("--rate", v);
		else if (a == "--seconds")
			o.seconds = number<double>("--seconds", v);
		else if (a == "--warmup") {
			o.warmup = number<double>("--warmup", v);
			o.warmup_given = true;
		} else if (a == "--period")
			o.period = number<double>("--period", v);
		else if (a == "--hot")
			o.hot = number<double>("--hot", v);
		else if (a == "--hot-period")
			o.hot_period = number<double>("--hot-period", v);
		else if (a == "--report")
			o.report = number<double>("--report", v);
		else if (a == "--max-growth")
			o.max_growth = number<double>("--max-growth", v);
		else if (a == "--drain")
			o.drain = number<double>("--drain", v);
		else if (a == "--churn")
			o.churn = number<double>("--churn", v);
		else if (a == "--away")
			o.away = number<double>("--away", v);
		else if (a == "--messages")
			o.messages = number<long>("--messages", v);
		else if (a == "--inflight")
			o.inflight = number<int>("--inflight", v);
		else if (a == "--timeout")
			o.timeout = number<double>("--timeout", v);
		else if (a == "--hold")
			o.hold = number<double>("--hold", v);
		else if (a == "--server-pid")
			o.server_pid = number<int>("--server-pid", v);
		else if (a == "--dump")
			o.dump = v;
		else if (a == "--text-size")
			o.text_size = number<int>("--text-size", v);
		else
			usage(("unknown option " + a).c_str());
	}
	if (o.threads < 1 || o.sessions < 1 || o.pairs < 1 || o.window < 1 || o.inflight < 1 || o.to_count < 1 ||
	    o.rate <= 0 || o.text_size < 24)
		usage("a count out of range");
	if (o.mode == "soak" && (o.sessions < 2 || o.period <= 0 || o.hot_period <= 0 || o.hot < 0 || o.hot > 1 ||
				 o.report <= 0 || o.seconds <= 0 || o.warmup < 0 || o.drain < 0 || o.churn < 0 || o.away < 0))
		usage("soak needs at least 2 sessions and positive times");
	// The memory baseline waits until the server's buffers and tables have grown to their working size.
	if (o.mode == "soak" && !o.warmup_given)
		o.warmup = std::min(o.seconds / 2, std::max(10.0, o.seconds / 10));
	if (!std::getline(std::cin, o.password) || o.password.empty())
		usage("no password on standard input");
	return o;
}

std::string account(const std::string &prefix, int n)
{
	char digits[16];
	std::snprintf(digits, sizeof digits, "%05d", n);
	return prefix + digits;
}

} // namespace load
