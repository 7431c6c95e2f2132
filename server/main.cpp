// ymsgd's command line: serve, or one admin command on the database.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "admin.h"
#include "server.h"

namespace {

constexpr const char *kUsage =
	"usage: ymsgd serve [--listen ADDR] [--port N] [--db FILE] [--login-timeout SECS]\n"
	"                   [--idle-timeout SECS] [--output-cap BYTES]\n"
	"       ymsgd useradd ID [ID...] [--db FILE]\n"
	"       ymsgd passwd ID [--db FILE]\n"
	"       ymsgd userdel ID [--db FILE]\n"
	"       ymsgd lock ID [--db FILE]\n"
	"       ymsgd unlock ID [--db FILE]\n"
	"       ymsgd buddy-add OWNER GROUP BUDDY [BUDDY...] [--db FILE]\n"
	"       ymsgd demo [--db FILE]\n"
	"       ymsgd --help\n"
	"\n"
	"serve defaults: --listen 127.0.0.1 --port 5050 --db ./ymsgd.db --login-timeout 60\n"
	"--idle-timeout 900 --output-cap 1048576; --port 0 picks a free port. Passwords are read\n"
	"from a no-echo prompt on a terminal, else as exactly one line of standard input.\n";

int usage_error(const std::string &why)
{
	fprintf(stderr, "ymsgd: %s\n%s", why.c_str(), kUsage);
	return 2;
}

bool parse_number(std::string_view s, unsigned long long lo, unsigned long long hi, unsigned long long &out)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
	return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
}

struct Command {
	const char *name;
	size_t min_args, max_args;
	bool serve_options;
};

constexpr Command kCommands[] = {
	{"serve", 0, 0, true},	  {"useradd", 1, SIZE_MAX, false}, {"passwd", 1, 1, false},
	{"userdel", 1, 1, false}, {"lock", 1, 1, false},	   {"unlock", 1, 1, false},
	{"buddy-add", 3, SIZE_MAX, false}, {"demo", 0, 0, false},
};

} // namespace

int main(int argc, char **argv)
{
	// The database and its -wal and -shm files hold password hashes: owner only.
	umask(077);
	std::vector<std::string> args(argv + 1, argv + argc);
	for (const std::string &a : args) {
		if (a == "--")
			break;
		if (a == "--help" || a == "-h") {
			fputs(kUsage, stdout);
			return 0;
		}
	}
	if (args.empty())
		return usage_error("no command given");
	const Command *cmd = nullptr;
	for (const Command &c : kCommands)
		if (args[0] == c.name)
			cmd = &c;
	if (!cmd)
		return usage_error("unknown command \"" + args[0] + "\"");

	ymsgd::ServeOptions opt;
	std::vector<std::string> pos;
	bool options_done = false;
	for (size_t i = 1; i < args.size(); ++i) {
		std::string a = args[i];
		if (options_done || a.size() < 2 || a.compare(0, 2, "--") != 0) {
			pos.push_back(a);
			continue;
		}
		if (a == "--") {
			options_done = true;
			continue;
		}
		std::string name = a, value;
		bool has_value = false;
		if (size_t eq = a.find('='); eq != std::string::npos) {
			name = a.substr(0, eq);
			value = a.substr(eq + 1);
			has_value = true;
		}
		bool known = name == "--db" || (cmd->serve_options && (name == "--listen" || name == "--port" ||
									  name == "--login-timeout" ||
									  name == "--idle-timeout" || name == "--output-cap"));
		if (!known)
			return usage_error("unknown option " + name + " for " + cmd->name);
		if (!has_value) {
			if (i + 1 >= args.size())
				return usage_error(name + " needs a value");
			value = args[++i];
		}
		unsigned long long n = 0;
		if (name == "--db") {
			if (value.empty())
				return usage_error("--db needs a file name");
			opt.db = value;
		} else if (name == "--listen") {
			std::string numeric;
			bool v6;
			if (!ymsgd::parse_listen_address(value, numeric, v6))
				return usage_error("--listen needs an IPv4 or IPv6 address, not \"" + value + "\"");
			opt.listen = value;
		} else if (name == "--port") {
			if (!parse_number(value, 0, 65535, n))
				return usage_error("--port needs a number from 0 to 65535, not \"" + value + "\"");
			opt.port = static_cast<int>(n);
		} else if (name == "--login-timeout" || name == "--idle-timeout") {
			if (!parse_number(value, 1, 1000000, n))
				return usage_error(name + " needs a number of seconds from 1 to 1000000, not \"" + value + "\"");
			(name == "--login-timeout" ? opt.login_timeout : opt.idle_timeout) = static_cast<int>(n);
		} else {
			if (!parse_number(value, 1, 1ULL << 40, n))
				return usage_error("--output-cap needs a positive number of bytes, not \"" + value + "\"");
			opt.output_cap = static_cast<size_t>(n);
		}
	}
	if (pos.size() < cmd->min_args || pos.size() > cmd->max_args)
		return usage_error(std::string("wrong number of arguments for ") + cmd->name);

	std::string c = cmd->name;
	if (c == "serve")
		return ymsgd::serve(opt);
	if (c == "useradd")
		return ymsgd::cmd_useradd(opt.db, pos);
	if (c == "passwd")
		return ymsgd::cmd_passwd(opt.db, pos[0]);
	if (c == "userdel")
		return ymsgd::cmd_userdel(opt.db, pos[0]);
	if (c == "lock" || c == "unlock")
		return ymsgd::cmd_lock(opt.db, pos[0], c == "lock");
	if (c == "buddy-add")
		return ymsgd::cmd_buddy_add(opt.db, pos[0], pos[1], std::vector<std::string>(pos.begin() + 2, pos.end()));
	return ymsgd::cmd_demo(opt.db);
}
