// ymsg_load, a load generator for ymsgd: thousands of logged-in sessions over epoll, printing benchmark figures.
//
//   ymsg_load MODE --port P [options] < password-line
//   modes: login    N sessions log in and stay idle (time to log in, server RSS per session)
//          relay    pairs of sessions, pipelined IMs, delivered messages per second
//          latency  pairs of sessions, paced open-loop IMs, relay latency percentiles
//          offline  senders to accounts that are not logged in, stored messages per second
//          backlog  senders store more than the output cap for one offline account, which then logs in (and
//                   with --drop-after drops its connection once mid-delivery); every message arrives
//          slow-reader  pairs: each receiver reads nothing while its sender sends, then reads; every
//                   message arrives, is bounced or waits in the store
//          soak     N sessions exchange paced messages for a long time; every receiver checks each
//                   sender's sequence, also across log-off and a new login (offline delivery);
//                   interval reports of latency, server RSS and CPU; PASS/FAIL lines
//          scale    N sessions log in, each account with five buddies, and every hundredth sends paced IMs to the
//                   next: login rate, server RSS per session, relay latency percentiles, server CPU
#include "options.h"
#include "run.h"
#include "scenarios.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>

namespace {

struct Mode {
	std::string_view name;
	int (*run)(load::Shared &);
};

constexpr Mode kModes[] = {
    {"login", load::run_login},     {"relay", load::run_relay}, {"latency", load::run_latency},
    {"offline", load::run_offline}, {"soak", load::run_soak},       {"backlog", load::run_backlog},
    {"slow-reader", load::run_slow_reader}, {"scale", load::run_scale},
};

} // namespace

int main(int argc, char **argv)
{
	load::Shared sh(load::parse(argc, argv));
	const load::Options &opt = sh.opt;
	auto hashes = ymsg::password_hashes(opt.password);
	if (!hashes) {
		std::fprintf(stderr, "ymsg_load: cannot hash the password\n");
		return 1;
	}
	sh.hashes = *hashes;
	sh.sources = opt.sources;
	for (int port : opt.ports) {
		sockaddr_in &a = sh.addrs.emplace_back();
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		if (inet_pton(AF_INET, opt.host.c_str(), &a.sin_addr) != 1) {
			std::fprintf(stderr, "ymsg_load: %s is not an IPv4 address\n", opt.host.c_str());
			return 2;
		}
	}
	sh.balancer.ports(sh.addrs.size());
	for (const Mode &m : kModes)
		if (m.name == opt.mode)
			return m.run(sh);
	return 2;
}
