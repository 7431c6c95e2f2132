// The delivery scenarios: a backlog bigger than the output cap, and receivers that stop reading. What the
// server accepted arrives, is bounced to its sender, or still waits in the store; the checker counts all three.
#include "proc.h"
#include "rows.h"
#include "run.h"
#include "scenarios.h"

#include "keys.h"

#include <sys/ioctl.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace load {
namespace {

// Which of each sender's numbered messages arrived, and how often.
class Ledger {
public:
	void add(std::string_view from, std::string_view text)
	{
		long n = -1;
		if (text.substr(0, 4) != "msg " || std::from_chars(text.data() + 4, text.data() + text.size(), n).ec != std::errc() || n < 0) {
			++unreadable_;
			return;
		}
		std::vector<bool> &seen = seen_[std::string(from)];
		if (seen.size() <= static_cast<size_t>(n))
			seen.resize(static_cast<size_t>(n) + 1);
		if (seen[static_cast<size_t>(n)]) {
			++again_;
			return;
		}
		seen[static_cast<size_t>(n)] = true;
		++distinct_;
	}
	long distinct() const { return distinct_; }
	long again() const { return again_; }
	long unreadable() const { return unreadable_; }

private:
	std::map<std::string, std::vector<bool>, std::less<>> seen_;
	long distinct_ = 0, again_ = 0, unreadable_ = 0;
};

// One side of a scenario, its sessions on one epoll, driven by the main thread.
class Side final : public Connections {
public:
	Side(Shared &sh, const std::string &prefix, int first, int count)
	    : Connections(sh, prefix, first, count), sh_(sh)
	{
	}

	void log_in() { login(sh_.opt.inflight, sh_.opt.timeout); }
	bool all_online() const
	{
		for (const Conn &c : conns_)
			if (c.state != State::online)
				return false;
		return true;
	}
	std::vector<std::string> ids() const
	{
		std::vector<std::string> out;
		for (const Conn &c : conns_)
			out.push_back(c.id);
		return out;
	}

	// Each session sends `each` numbered messages of the text size to to(its index); returns once the server
	// has answered a KEEPALIVE sent after them, so that all of them were handled.
	bool send_all(long each, const std::function<std::string(int)> &to)
	{
		std::string text;
		for (Conn &c : conns_) {
			for (long n = 0; n < each; ++n) {
				text = "msg " + std::to_string(n) + " ";
				text.resize(static_cast<size_t>(std::max<int>(sh_.opt.text_size, static_cast<int>(text.size()))), 'x');
				queue_message(c, to(index(c)), text);
			}
			queue_keepalive(c);
			flush(c);
		}
		return until([&] { return answered_ == static_cast<long>(conns_.size()); });
	}

	// Polls until done() holds; false after the timeout.
	bool until(const std::function<bool()> &done)
	{
		int64_t deadline = now_ns() + static_cast<int64_t>(sh_.opt.timeout * 1e9);
		while (!done()) {
			if (now_ns() > deadline)
				return false;
			poll(10);
		}
		return true;
	}

	// Drops the first session's connection once `after` messages have arrived, then logs it in again.
	void drop_once_after(long after) { drop_after_ = after; }

	Ledger received;
	int64_t last_arrival_ns = 0;
	long bounced = 0, live = 0, from_store = 0, drops = 0;
	long unread_at_drop = 0; // bytes its TCP had accepted that the session had not read when it dropped

private:
	void arrived(Conn &c, const ymsg::Packet &p) override
	{
		if (p.service == ymsg::SVC_MESSAGE)
			last_arrival_ns = now_ns();
		if (p.service == ymsg::SVC_KEEPALIVE) {
			++answered_;
		} else if (p.service == ymsg::SVC_MESSAGE && p.status == kMessageNotSent) {
			++bounced;
		} else if (p.service == ymsg::SVC_MESSAGE && p.status == kMessageStored) {
			std::string_view from;
			for (size_t i = 0; i < p.size(); ++i) {
				if (p.key(i) == ymsg::kSender)
					from = p.value(i);
				else if (p.key(i) == ymsg::kText) {
					received.add(from, p.value(i));
					++from_store;
				}
			}
		} else if (relayed(p)) {
			received.add(p.get(ymsg::kSender), p.get(ymsg::kText));
			++live;
		}
		(void)c;
	}

	void after_read(Conn &c) override
	{
		if (drop_after_ <= 0 || drops > 0 || received.distinct() < drop_after_)
			return;
		// What arrives between the count and the close is acknowledged and lost unread too: the count is taken
		// once the queue stops growing, its window shut or the server done.
		int queued = 0;
		ioctl(c.fd, FIONREAD, &queued);
		for (int i = 0; i < 40; ++i) {
			int before = queued;
			sleep_s(0.05);
			ioctl(c.fd, FIONREAD, &queued);
			if (queued == before)
				break;
		}
		unread_at_drop = queued + static_cast<long>(c.decoder.buffered());
		++drops;
		drop(c);
		start(c);
	}

	Shared &sh_;
	long answered_ = 0;
	long drop_after_ = 0;
};

// The rows still stored for these ids, printed; -1 without --db.
long rows_left(const Options &opt, const std::vector<std::string> &ids)
{
	if (opt.db.empty())
		return -1;
	long rows = offline_rows(opt.db, ids);
	std::printf("%-44s %12ld\n", "offline rows still stored", rows);
	return rows;
}

void print_ledger(const Side &to, long accepted)
{
	std::printf("%-44s %12ld\n", "messages accepted by the server", accepted);
	std::printf("%-44s %12ld (%ld live, %ld from the store)\n", "messages received, distinct", to.received.distinct(),
		    to.live, to.from_store);
	std::printf("%-44s %12ld\n", "received again after a drop", to.received.again());
	std::printf("%-44s %12ld\n", "unreadable", to.received.unreadable());
}

} // namespace

int run_backlog(Shared &sh)
{
	const Options &opt = sh.opt;
	Side senders(sh, opt.prefix, opt.first, opt.pairs);
	Side receiver(sh, opt.to_prefix, 0, 1);
	const std::string to = receiver.ids()[0];
	senders.log_in();
	const long each = opt.messages / opt.pairs;
	if (!senders.all_online() || !senders.send_all(each, [&](int) { return to; })) {
		std::fprintf(stderr, "ymsg_load: the senders did not log in or were not answered\n");
		return 1;
	}
	const long accepted = each * opt.pairs - senders.bounced;
	std::printf("== %ld messages of %d bytes from %d senders stored for %s\n", accepted, opt.text_size, opt.pairs,
		    to.c_str());
	if (opt.drop_after > 0)
		receiver.drop_once_after(opt.drop_after);
	int64_t t0 = now_ns();
	receiver.log_in();
	// After a drop, what its TCP had accepted unread is gone with it: the wait ends when nothing more comes.
	bool whole = receiver.until([&] {
		return receiver.received.distinct() >= accepted ||
		       (receiver.drops > 0 && now_ns() - receiver.last_arrival_ns > 2'000'000'000);
	});
	whole = whole && receiver.received.distinct() >= accepted;
	double took = (now_ns() - t0) / 1e9;
	// The rows go once the receiver's TCP has acknowledged them: a moment after the last arrived.
	sleep_s(1.5);
	print_ledger(receiver, accepted);
	std::printf("%-44s %12ld\n", "bounced", senders.bounced);
	const long missing = accepted - receiver.received.distinct();
	std::printf("%-44s %12ld\n", "missing", missing);
	if (opt.drop_after > 0)
		std::printf("%-44s %12ld bytes (%.1f messages), after %d messages\n",
			    "accepted by its TCP, unread, at the drop", receiver.unread_at_drop,
			    static_cast<double>(receiver.unread_at_drop) / opt.text_size, opt.drop_after);
	figure("backlog delivered in", took, "s");
	long rows = rows_left(opt, receiver.ids());
	// A drop loses only what the receiver's TCP had acknowledged and the receiver never read.
	const bool within = whole || (opt.drop_after > 0 && missing * opt.text_size <= receiver.unread_at_drop);
	const bool ok = within && rows <= 0 && receiver.received.unreadable() == 0 && receiver.all_online() &&
			sh.dropped == 0;
	verdict(ok, opt.drop_after > 0 ? "after one drop, every message arrived but those the receiver's TCP had accepted "
					 "and it had not read; the rows deleted"
				       : "the whole backlog arrived, its rows deleted, the receiver connected throughout");
	sh.problems.summary();
	return ok ? 0 : 1;
}

int run_slow_reader(Shared &sh)
{
	const Options &opt = sh.opt;
	Side senders(sh, opt.prefix, opt.first, opt.pairs);
	Side receivers(sh, opt.prefix, opt.first + opt.pairs, opt.pairs);
	senders.log_in();
	receivers.log_in();
	if (!senders.all_online() || !receivers.all_online()) {
		std::fprintf(stderr, "ymsg_load: not every session logged in\n");
		return 1;
	}
	const std::vector<std::string> to = receivers.ids();
	const long each = opt.messages / opt.pairs, sent = each * opt.pairs;
	std::printf("== %d pairs, %ld messages of %d bytes each; the receivers read nothing for %.3g s\n", opt.pairs,
		    each, opt.text_size, opt.pause);
	int64_t t0 = now_ns();
	bool answered = senders.send_all(each, [&](int i) { return to[static_cast<size_t>(i)]; });
	double send_s = (now_ns() - t0) / 1e9;
	sleep_s(std::max(0.0, opt.pause - send_s));
	const long accepted = sent - senders.bounced;
	bool whole = receivers.until([&] { return receivers.received.distinct() >= accepted; });
	sleep_s(1.5);
	print_ledger(receivers, accepted);
	std::printf("%-44s %12ld\n", "bounced to the senders", senders.bounced);
	long rows = rows_left(opt, to);
	const long missing = sent - receivers.received.distinct() - senders.bounced - std::max(rows, 0L);
	std::printf("%-44s %12ld\n", "lost (sent - received - bounced - stored)", missing);
	const bool ok = answered && whole && missing == 0 && receivers.all_online() && sh.dropped == 0 &&
			receivers.received.unreadable() == 0;
	verdict(ok, "every message received, bounced or stored; no receiver closed");
	sh.problems.summary();
	return ok ? 0 : 1;
}

} // namespace load
