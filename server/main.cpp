// ymsgd's command line: serve, or one admin command on the database.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "admin.h"
#include "log.h"
#include "redis_link.h"
#include "server.h"
#include "store.h"

namespace {

using Args = std::vector<std::string>;

// The exit status tells the two refusals apart: 1 when the database is refused, 2 when the options
// contradict each other. Otherwise it is whatever serve returns.
int run_serve(const ymsgd::ServeOptions &opt, const Args &)
{
	// An empty reason means the database may be used. A PostgreSQL URL names no local file, so it
	// skips the check.
	if (std::string why = ymsgd::is_postgres_url(opt.db) ? "" : ymsgd::unsafe_database(opt.db); !why.empty()) {
		fprintf(stderr, "ymsgd: refusing to serve: %s\n", why.c_str());
		return 1;
	}
	// This waits until the whole command line has been read, because --cluster may come after
	// --place-by-buddies.
	if (opt.place_by_buddies && opt.cluster.empty()) {
		fprintf(stderr, "ymsgd: --place-by-buddies needs --cluster\n");
		return 2;
	}
	return ymsgd::serve(opt);
}
int run_useradd(const ymsgd::ServeOptions &opt, const Args &ids) { return ymsgd::cmd_useradd(opt.db, ids); }
// This and the next three index args[0] without a check: main has already held the count to the
// command's min_args, which is 1 for each of them.
int run_passwd(const ymsgd::ServeOptions &opt, const Args &args) { return ymsgd::cmd_passwd(opt.db, args[0]); }
int run_userdel(const ymsgd::ServeOptions &opt, const Args &args) { return ymsgd::cmd_userdel(opt.db, args[0]); }
int run_lock(const ymsgd::ServeOptions &opt, const Args &args) { return ymsgd::cmd_lock(opt.db, args[0], true); }
int run_unlock(const ymsgd::ServeOptions &opt, const Args &args) { return ymsgd::cmd_lock(opt.db, args[0], false); }
int run_demo(const ymsgd::ServeOptions &opt, const Args &) { return ymsgd::cmd_demo(opt.db); }

int run_migrate(const ymsgd::ServeOptions &opt, const Args &)
{
	// --from is an option, so the argument counts in kCommands cannot require it. Empty means it
	// was not given, since set_option refuses an empty value.
	if (opt.migrate_from.empty()) {
		fprintf(stderr, "ymsgd: migrate needs --from FILE, the SQLite store to copy\n");
		return 2;
	}
	return ymsgd::cmd_migrate(opt.migrate_from, opt.db);
}

int run_buddy_add(const ymsgd::ServeOptions &opt, const Args &args)
{
	// For "buddy-add ann Friends bob cy", args[0] is the owner ann, args[1] the group Friends, and
	// the rest, bob and cy, the buddies. The minimum of 3 arguments keeps begin() + 2 in range and
	// leaves at least one buddy.
	return ymsgd::cmd_buddy_add(opt.db, args[0], args[1], Args(args.begin() + 2, args.end()));
}

// One row of the command table. main finds the row by its word, reads the options, checks the
// number of positional arguments and only then calls run, whose result becomes the exit status.
struct Command {
	const char *word;
	int (*run)(const ymsgd::ServeOptions &opt, const Args &args);
	const char *usage;
	// Both bounds are inclusive and count neither the command word nor the options; SIZE_MAX
	// stands for no upper bound.
	size_t min_args, max_args;
	bool serve_options; // takes the options besides --db
};

// The usage text lists the commands in this order. A new serve option that takes a value needs its
// text here, its name in known_option and its own branch in set_option.
constexpr Command kCommands[] = {
	{"serve", run_serve,
	 "serve [--listen ADDR] [--port N] [--reuse-port] [--db FILE|URL] [--login-timeout SECS]\n"
	 "                   [--idle-timeout SECS] [--output-cap BYTES] [--offline-max-messages N]\n"
	 "                   [--offline-max-bytes BYTES] [--offline-rate BYTES] [--offline-ids]\n"
	 "                   [--prelogin-packet BYTES] [--prelogin-per-address N]\n"
	 "                   [--conns-per-address N] [--busy-login-timeout SECS]\n"
	 "                   [--cluster redis://HOST:PORT|unix:///PATH] [--node-lease SECS]\n"
	 "                   [--place-by-buddies]\n"
	 "                   [--log-level error|warn|info|debug]",
	 0, 0, true},
	{"useradd", run_useradd, "useradd ID [ID...] [--db FILE|URL]", 1, SIZE_MAX, false},
	{"passwd", run_passwd, "passwd ID [--db FILE|URL]", 1, 1, false},
	{"userdel", run_userdel, "userdel ID [--db FILE|URL]", 1, 1, false},
	{"lock", run_lock, "lock ID [--db FILE|URL]", 1, 1, false},
	{"unlock", run_unlock, "unlock ID [--db FILE|URL]", 1, 1, false},
	{"buddy-add", run_buddy_add, "buddy-add OWNER GROUP BUDDY [BUDDY...] [--db FILE|URL]", 3, SIZE_MAX, false},
	{"demo", run_demo, "demo [--db FILE|URL]", 0, 0, false},
	{"migrate", run_migrate, "migrate --from FILE --db URL", 0, 0, false},
};

std::string usage_text()
{
	std::string text;
	// Only the first row finds text empty and gets the "usage:" prefix. Both prefixes are 13
	// characters wide, so the commands line up.
	for (const Command &c : kCommands)
		text.append(text.empty() ? "usage: ymsgd " : "       ymsgd ").append(c.usage).append("\n");
	// The defaults are spelled out as text, not read from ServeOptions, so a default changed there
	// has to be changed here too.
	return text + "       ymsgd --help | --version\n"
		      "\n"
		      "serve defaults: --listen 127.0.0.1 --port 5050 --db ./ymsgd.db --login-timeout 60\n"
		      "--idle-timeout 900 --output-cap 1048576 --offline-max-messages 1000\n"
		      "--offline-max-bytes 16777216 --offline-rate 262144 --prelogin-packet 2048\n"
		      "--prelogin-per-address 32 --conns-per-address 512 --busy-login-timeout 5\n"
		      "--node-lease 3 --log-level info; --port 0 picks a free port. The offline maxima hold\n"
		      "per recipient; --offline-rate is the bytes a second one sender may store, a minute's\n"
		      "worth at once, 0 for no limit. --busy-login-timeout is the login timeout once three\n"
		      "quarters of the descriptors are taken. Passwords are read from a no-echo prompt on a\n"
		      "terminal, else as exactly one line of standard input. --db names a SQLite file or a\n"
		      "postgresql:// URL. --cluster makes the server one node of a cluster whose session\n"
		      "directory is in that Redis; all nodes share one --db. A node whose lease is not renewed\n"
		      "for --node-lease seconds counts as dead. --reuse-port lets several servers of one user\n"
		      "listen on the same address and port, the kernel spreading the connections.\n"
		      "--place-by-buddies hands a login, before its challenge, to the node of this machine that\n"
		      "holds most of the user's buddies online, unless that node holds more than its share.\n"
		      "--offline-ids sends each offline message with its id in the store (key 10031), and each\n"
		      "message from another node with its tag (key 10032), which a copy stored later keeps, so\n"
		      "that a client given a message again, after a node died, can drop the copy.\n";
}

int usage_error(const std::string &why)
{
	fprintf(stderr, "ymsgd: %s\n%s", why.c_str(), usage_text().c_str());
	return 2;
}

// The whole of s must be decimal digits: from_chars takes no leading space or sign for an unsigned
// type, and "5050x" fails because end stops at the x. A value too large for the type fails through
// ec. On false, out may still have been written: "70000" as a port leaves 70000 there, so callers
// use it only after true.
bool parse_number(std::string_view s, unsigned long long lo, unsigned long long hi, unsigned long long &out)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
	return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
}

// Covers only options that take a value; set_flag has had its turn before. A name accepted here
// must have a branch in set_option, whose final else treats whatever is left as --output-cap.
bool known_option(const Command &cmd, const std::string &name)
{
	if (name == "--db")
		return true;
	if (name == "--from")
		return std::strcmp(cmd.word, "migrate") == 0;
	return cmd.serve_options &&
	       (name == "--listen" || name == "--port" || name == "--login-timeout" || name == "--idle-timeout" ||
		name == "--output-cap" || name == "--offline-max-messages" || name == "--offline-max-bytes" ||
		name == "--offline-rate" || name == "--prelogin-packet" || name == "--prelogin-per-address" ||
		name == "--conns-per-address" || name == "--busy-login-timeout" || name == "--cluster" ||
		name == "--node-lease" || name == "--log-level");
}

// Options without a value.
bool set_flag(const Command &cmd, const std::string &name, ymsgd::ServeOptions &opt)
{
	// The assignment's own value, true, is what is returned: the argument was a flag and is used
	// up. False sends main on to try it as an option with a value.
	if (cmd.serve_options && name == "--reuse-port")
		return opt.reuse_port = true;
	if (cmd.serve_options && name == "--offline-ids")
		return opt.offline_ids = true;
	if (cmd.serve_options && name == "--place-by-buddies")
		return opt.place_by_buddies = true;
	return false;
}

// Sets one known option; what is wrong with its value, or empty.
std::string set_option(const std::string &name, const std::string &value, ymsgd::ServeOptions &opt)
{
	unsigned long long n = 0;
	if (name == "--db") {
		if (value.empty())
			return "--db needs a file name or a postgresql:// URL";
		opt.db = value;
	} else if (name == "--from") {
		if (value.empty())
			return "--from needs a file name";
		opt.migrate_from = value;
	} else if (name == "--listen") {
		// The parse only checks the address; its results are dropped and the text is kept as
		// given.
		std::string numeric;
		bool v6;
		if (!ymsgd::parse_listen_address(value, numeric, v6))
			return "--listen needs an IPv4 or IPv6 address, not \"" + value + "\"";
		opt.listen = value;
	} else if (name == "--port") {
		if (!parse_number(value, 0, 65535, n))
			return "--port needs a number from 0 to 65535, not \"" + value + "\"";
		opt.port = static_cast<int>(n);
	} else if (name == "--login-timeout" || name == "--idle-timeout" || name == "--busy-login-timeout") {
		// The upper bound keeps the cast to int in range. The conditional below yields the chosen
		// field itself, not a copy, which is why it can be assigned to.
		if (!parse_number(value, 1, 1000000, n))
			return name + " needs a number of seconds from 1 to 1000000, not \"" + value + "\"";
		(name == "--login-timeout"  ? opt.login_timeout
		 : name == "--idle-timeout" ? opt.idle_timeout
					    : opt.busy_login_timeout) = static_cast<int>(n);
	} else if (name == "--cluster") {
		ymsgd::RedisAddress where;
		if (!ymsgd::parse_redis_url(value, where))
			return "--cluster needs redis://HOST:PORT or unix:///PATH, not \"" + value + "\"";
		opt.cluster = value;
	} else if (name == "--node-lease") {
		if (!parse_number(value, 1, 3600, n))
			return "--node-lease needs a number of seconds from 1 to 3600, not \"" + value + "\"";
		opt.node_lease = static_cast<int>(n);
	} else if (name == "--log-level") {
		ymsgd::LogLevel level;
		if (!ymsgd::parse_log_level(value, level))
			return "--log-level needs error, warn, info or debug, not \"" + value + "\"";
		// The level is set at once and outside opt, so it holds even if a later argument turns out
		// wrong.
		ymsgd::set_log_level(level);
	} else if (name == "--offline-max-messages" || name == "--offline-max-bytes") {
		if (!parse_number(value, 1, 1ULL << 40, n))
			return name + " needs a positive number, not \"" + value + "\"";
		(name == "--offline-max-messages" ? opt.offline_max_messages : opt.offline_max_bytes) =
			static_cast<int64_t>(n);
	} else if (name == "--offline-rate") {
		// Unlike the two maxima above, 0 is accepted here, and means no limit.
		if (!parse_number(value, 0, 1ULL << 40, n))
			return "--offline-rate needs a number of bytes a second, 0 for no limit, not \"" + value + "\"";
		opt.offline_rate = static_cast<int64_t>(n);
	} else if (name == "--prelogin-packet") {
		if (!parse_number(value, 64, 20 + 65535, n))
			return "--prelogin-packet needs a number of bytes from 64 to 65555, not \"" + value + "\"";
		opt.prelogin_packet = static_cast<size_t>(n);
	} else if (name == "--prelogin-per-address" || name == "--conns-per-address") {
		if (!parse_number(value, 1, 10000000, n))
			return name + " needs a number of connections from 1 to 10000000, not \"" + value + "\"";
		(name == "--prelogin-per-address" ? opt.prelogin_per_address : opt.conns_per_address) =
			static_cast<size_t>(n);
	} else {
		// Reached for --output-cap alone, as long as every other name known_option accepts has a
		// branch above.
		if (!parse_number(value, 1, 1ULL << 40, n))
			return "--output-cap needs a positive number of bytes, not \"" + value + "\"";
		opt.output_cap = static_cast<size_t>(n);
	}
	return {};
}

} // namespace

int main(int argc, char **argv)
{
	// The database and its -wal and -shm files hold password hashes: owner only.
	umask(077);
	Args args(argv + 1, argv + argc);
	// Help and version win wherever they stand before a "--", even without a valid command:
	// "useradd --help" prints the usage and adds nobody.
	for (const std::string &a : args) {
		if (a == "--")
			break;
		if (a == "--help" || a == "-h") {
			fputs(usage_text().c_str(), stdout);
			return 0;
		}
		if (a == "--version") {
			fputs("ymsgd " VORNIK_VERSION "\n", stdout);
			return 0;
		}
	}
	if (args.empty())
		return usage_error("no command given");
	const Command *cmd = nullptr;
	for (const Command &c : kCommands)
		if (args[0] == c.word)
			cmd = &c;
	if (!cmd)
		return usage_error("unknown command \"" + args[0] + "\"");

	// Options are applied to this one object as they are met, so when one is repeated the last
	// value stands.
	ymsgd::ServeOptions opt;
	Args pos;
	bool options_done = false;
	for (size_t i = 1; i < args.size(); ++i) {
		std::string a = args[i];
		// Options may be mixed with positional arguments. A lone "-" or a word with a single dash
		// counts as positional; an id may itself begin with two dashes, and is then given after a
		// "--", as in "lock -- --bob".
		if (options_done || a.size() < 2 || a.compare(0, 2, "--") != 0) {
			pos.push_back(a);
			continue;
		}
		if (a == "--") {
			options_done = true;
			continue;
		}
		// The whole argument is compared, so "--reuse-port=1" is not taken as a flag and ends
		// below as an unknown option.
		if (set_flag(*cmd, a, opt))
			continue;
		std::string name = a, value;
		bool has_value = false;
		// Only the first "=" splits, so a value may contain more of them: "--db=a=b" gives the
		// name --db and the value a=b.
		if (size_t eq = a.find('='); eq != std::string::npos) {
			name = a.substr(0, eq);
			value = a.substr(eq + 1);
			has_value = true;
		}
		if (!known_option(*cmd, name))
			return usage_error("unknown option " + name + " for " + cmd->word);
		// has_value, not an empty value, decides this: "--db=" must reach set_option and be
		// refused there, not swallow the next argument.
		if (!has_value) {
			if (i + 1 >= args.size())
				return usage_error(name + " needs a value");
			// The next argument is taken whatever it looks like, even with leading dashes, and ++i
			// keeps the loop from reading it again.
			value = args[++i];
		}
		if (std::string wrong = set_option(name, value, opt); !wrong.empty())
			return usage_error(wrong);
	}
	// This check is what lets the run functions index their arguments directly, so it has to stay
	// ahead of the call.
	if (pos.size() < cmd->min_args || pos.size() > cmd->max_args)
		return usage_error(std::string("wrong number of arguments for ") + cmd->word);
	return cmd->run(opt, pos);
}
