// The load generator's command line: parsing, checking and the usage message.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>
#include <variant>

namespace load {
namespace {

// Ends the process with status 2 after printing the reason and the option list. Since it never
// returns, callers need no error path of their own, and a reason built in a temporary string stays
// valid while it is printed.
[[noreturn]] void usage(const char *why)
{
	std::fprintf(stderr,
		     "ymsg_load: %s\n"
		     "usage: ymsg_load login|relay|latency|offline|soak|backlog|slow-reader|scale --port P|--ports P1,P2,...\n"
		     "  [--host H] [--prefix u] [--first N]\n"
		     "  [--sessions N] [--pairs N] [--threads N] [--window N] [--rate R] [--seconds S] [--warmup S]\n"
		     "  [--messages N] [--to-prefix o] [--to-count N] [--inflight N] [--pair-gap S] [--timeout S] [--hold S]\n"
		     "  [--server-pid PID] [--text-size N] [--dump FILE] [--db FILE] [--sources N]\n"
		     "  backlog: [--drop-after N]  slow-reader: [--pause S]  scale: [--sessions N] [--period S]\n"
		     "  soak: [--period S] [--hot FRACTION] [--hot-period S] [--report S] [--max-growth PCT] [--drain S] [--churn S] [--away S]\n"
		     "        [--reconnect S] [--reconnect-max S] [--kill-window S] [--offline-ids 0|1]\n"
		     "With --ports the session numbered i logs in first at the i-th port modulo their count, and later at\n"
		     "the port with the fewest of this process's connections among those that did not just fail a login.\n"
		     "With --offline-ids 1 (the servers run with --offline-ids) a soak receiver drops a stored message handed\n"
		     "again with the same store id, time, sender and text, and counts it apart from the duplicates.\n"
		     "The accounts' shared password is read as one line from standard input.\n",
		     why);
	std::exit(2);
}

// Accepts a value only if the number takes up the whole argument: "12x" stops at the x, an empty
// string has no digits and a value too large for T sets ec, so each ends in usage. Leading spaces
// and a plus sign are refused too, as from_chars skips neither. A minus sign passes here for
// signed types; parse checks the ranges.
template <class T> T number(const char *name, const char *s)
{
	T v{};
	const char *end = s + std::strlen(s);
	auto [p, ec] = std::from_chars(s, end, v);
	if (ec != std::errc() || p != end)
		usage((std::string("bad number for ") + name).c_str());
	return v;
}

// The plain overloads for strings and port lists win over the template below, which takes the
// numeric fields. All three share one signature so that the visit in parse can call them alike;
// this one has no use for the option's name.
void set(std::string &field, const char *, const char *v) { field = v; }

// A repeated list replaces the earlier one. For "5050,5051" the comma is at 4, so "5050" is stored
// and five characters are dropped; the next search finds no comma and "5051" ends the loop. An
// empty item, as after a trailing comma, is refused by number.
void set(std::vector<int> &field, const char *name, const char *v)
{
	field.clear();
	for (std::string_view rest = v;;) {
		size_t comma = rest.find(',');
		// The piece is copied into a string because number needs a terminating zero, which a view
		// into the middle of the list lacks.
		field.push_back(number<int>(name, std::string(rest.substr(0, comma)).c_str()));
		if (comma == std::string_view::npos)
			break;
		rest.remove_prefix(comma + 1);
	}
}

template <class T> void set(T &field, const char *name, const char *v) { field = number<T>(name, v); }

// Each option and the field it sets.
struct Flag {
	const char *name;
	// The type of the member pointer held here selects the set overload, and with it how the text
	// is parsed. A field of a new type needs an alternative here and a set that accepts it.
	std::variant<std::string Options::*, int Options::*, long Options::*, double Options::*, std::vector<int> Options::*>
	    field;
};

const Flag kFlags[] = {
    {"--host", &Options::host},
    {"--port", &Options::port},
    {"--ports", &Options::ports},
    {"--prefix", &Options::prefix},
    {"--first", &Options::first},
    {"--to-prefix", &Options::to_prefix},
    {"--to-count", &Options::to_count},
    {"--sessions", &Options::sessions},
    {"--pairs", &Options::pairs},
    {"--threads", &Options::threads},
    {"--window", &Options::window},
    {"--rate", &Options::rate},
    {"--seconds", &Options::seconds},
    {"--warmup", &Options::warmup},
    {"--period", &Options::period},
    {"--hot", &Options::hot},
    {"--hot-period", &Options::hot_period},
    {"--report", &Options::report},
    {"--max-growth", &Options::max_growth},
    {"--drain", &Options::drain},
    {"--churn", &Options::churn},
    {"--away", &Options::away},
    {"--messages", &Options::messages},
    {"--inflight", &Options::inflight},
    {"--pair-gap", &Options::pair_gap},
    {"--timeout", &Options::timeout},
    {"--hold", &Options::hold},
    {"--server-pid", &Options::server_pid},
    {"--dump", &Options::dump},
    {"--text-size", &Options::text_size},
    {"--db", &Options::db},
    {"--drop-after", &Options::drop_after},
    {"--pause", &Options::pause},
    {"--sources", &Options::sources},
    {"--reconnect", &Options::reconnect},
    {"--reconnect-max", &Options::reconnect_max},
    {"--kill-window", &Options::kill_window},
    {"--offline-ids", &Options::offline_ids},
};

} // namespace

// Defaults come first, then the options in the order given, so the last of a repeated option
// counts. Range checks follow once all are known, and the password is read last, so a bad command
// line is reported without waiting for input.
Options parse(int argc, char **argv)
{
	if (argc < 2)
		usage("no mode");
	Options o;
	o.mode = argv[1];
	if (o.mode != "login" && o.mode != "relay" && o.mode != "latency" && o.mode != "offline" && o.mode != "soak" &&
	    o.mode != "backlog" && o.mode != "slow-reader" && o.mode != "scale")
		usage("unknown mode");
	for (int i = 2; i < argc; ++i) {
		std::string a = argv[i];
		if (i + 1 >= argc)
			usage(("missing value for " + a).c_str());
		// Every option takes a value, and the next argument is used whatever it looks like:
		// "--host --port" sets the host to "--port".
		const char *v = argv[++i];
		auto flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&a](const Flag &f) { return f.name == a; });
		if (flag == std::end(kFlags))
			usage(("unknown option " + a).c_str());
		std::visit([&](auto field) { set(o.*field, flag->name, v); }, flag->field);
		if (a == "--warmup")
			o.warmup_given = true;
	}
	// From here on the list has at least one port. A --ports list takes precedence over --port, in
	// whichever order they were given.
	if (o.ports.empty())
		o.ports.push_back(o.port);
	if (std::any_of(o.ports.begin(), o.ports.end(), [](int p) { return p < 1 || p > 65535; }))
		usage("a port out of range");
	// Checked in every mode, whether or not it uses the fields. Several are divisors later:
	// threads for the rate per worker, pairs for each sender's share, to_count for the next
	// target.
	if (o.threads < 1 || o.sessions < 1 || o.pairs < 1 || o.window < 1 || o.inflight < 1 || o.to_count < 1 ||
	    o.rate <= 0 || o.pair_gap < 0 || o.text_size < 24 || o.sources < 0 || o.sources > 250 || o.offline_ids < 0 || o.offline_ids > 1)
		usage("a count out of range");
	// Must precede the default warm-up below, which is worked out from seconds: 600 gives 60, 60
	// gives 10 and 5 gives 2.5. An explicit --warmup 0 is kept.
	if (o.mode == "soak" && (o.sessions < 2 || o.period <= 0 || o.hot_period <= 0 || o.hot < 0 || o.hot > 1 ||
				 o.report <= 0 || o.seconds <= 0 || o.warmup < 0 || o.drain < 0 || o.churn < 0 || o.away < 0 ||
				 o.reconnect < 0 || o.reconnect_max < o.reconnect || o.kill_window < 0))
		usage("soak needs at least 2 sessions and positive times");
	// The memory baseline waits until the server's buffers and tables have grown to their working size.
	if (o.mode == "soak" && !o.warmup_given)
		o.warmup = std::min(o.seconds / 2, std::max(10.0, o.seconds / 10));
	if (!std::getline(std::cin, o.password) || o.password.empty())
		usage("no password on standard input");
	return o;
}

// Five digits are a minimum width: 7 under "u" gives "u00007", while 123456 keeps all six digits.
std::string account(const std::string &prefix, int n)
{
	char digits[16];
	std::snprintf(digits, sizeof digits, "%05d", n);
	return prefix + digits;
}

} // namespace load
