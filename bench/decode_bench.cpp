// Decoding throughput of ymsg::Decoder on a realistic server-to-client stream, fed like socket reads.
#include "packet.h"
#include "keys.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ymsg;

std::string buddy(unsigned n) { return "buddy_" + std::to_string(n); }

// A stream shaped like a busy session's input: mostly live messages, some presence
// (LOGON listing several buddies) and buddy lists split over LIST packets.
std::string make_stream(size_t target, size_t &packets)
{
	// The fixed seed gives the same stream on every start, so results can be compared.
	std::mt19937 rng(7);
	std::string out;
	packets = 0;
	const std::string words = "hey, are you coming tonight? the train is late again :) see you at eight ";
	// The size is checked between packets, so the stream ends on a whole packet, a little past the
	// target.
	while (out.size() < target) {
		// Out of 100 draws about 70 become messages, 20 LOGON packets and 10 LIST packets.
		unsigned kind = rng() % 100;
		ymsg::Packet p;
		if (kind < 70) {
			p = ymsg::Packet(ymsg::SVC_MESSAGE, 1, 0x1000 + packets);
			// The wanted length is 8 to 127, and the last piece may overshoot it by up to 29. A
			// piece starts at 39 at the latest and has at most 30 characters, so it ends inside
			// the phrase.
			size_t len = 8 + rng() % 120;
			std::string text;
			while (text.size() < len)
				text += words.substr(rng() % 40, 1 + rng() % 30);
			p.add(kRecipient, "me_myself").add(kSender, buddy(rng() % 500)).add(kText, text).add(kUtf8, 1LL)
			    .add(kImvironment, ";0").add(kImvironmentFlag, 0LL);
		} else if (kind < 90) {
			p = ymsg::Packet(ymsg::SVC_LOGON, 0, 0x1000);
			// Between 3 and 12 buddies; the count goes out ahead of them and has to match the
			// loop. The same keys repeat for each buddy, so their order tells which buddy a value
			// belongs to.
			unsigned n = 3 + rng() % 10;
			p.add(kAccount, "me_myself").add(kId, "me_myself").add(kCount, static_cast<long long>(n));
			for (unsigned i = 0; i < n; ++i) {
				p.add(kBuddy, buddy(rng() % 500)).add(kState, (rng() % 2) ? 0LL : 99LL);
				if (rng() % 3 == 0)
					p.add(kStatusText, "out for lunch").add(kAway, 1LL);
				p.add(kBuddySession, 0LL).add(kInChat, 0LL).add(kFlag, 1LL);
			}
		} else {
			p = ymsg::Packet(ymsg::SVC_LIST, rng() % 2 ? 5 : 0, 0x1000);
			// Four lines of the form "Group 0:name,name,...", each with 15 names and a newline in
			// place of the last comma.
			std::string list;
			for (unsigned g = 0; g < 4; ++g) {
				list += "Group " + std::to_string(g) + ":";
				for (unsigned i = 0; i < 15; ++i)
					list += buddy(rng() % 500) + (i + 1 < 15 ? "," : "\n");
			}
			p.add(kBuddyList, list).add(kIgnoreList, "spam1,spam2").add(kIdentities, "me_myself").add(kCookie, "Y\tv=1&n=abcdef")
			    .add(kListOwner, "me_myself");
		}
		ymsg::encode(p, out);
		++packets;
	}
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	size_t chunk = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16384;
	const int runs = 15;
	size_t packets = 0;
	// Built once, before any clock starts, and shared by all runs.
	const std::string stream = make_stream(32u << 20, packets);

	std::vector<double> rates;
	size_t fields = 0;
	for (int r = 0; r < runs; ++r) {
		// A fresh decoder for each run, so no buffered bytes carry over; the packet object is
		// reused from one call of next to the following one.
		ymsg::Decoder d;
		ymsg::Packet p;
		size_t got = 0;
		fields = 0;
		auto t0 = std::chrono::steady_clock::now();
		// Chunks ignore packet boundaries, so a packet cut in two stays in the decoder until the
		// next feed completes it.
		for (size_t pos = 0; pos < stream.size(); pos += chunk) {
			d.feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
			ymsg::DecodeResult res;
			// Takes out every complete packet before more is fed. Leaving the loop without an
			// error means that the decoder needs more bytes.
			while ((res = d.next(p)) == ymsg::DecodeResult::ok) {
				++got;
				fields += p.size();
			}
			if (res == ymsg::DecodeResult::error) {
				std::fprintf(stderr, "decode error: %s\n", d.error().c_str());
				return 1;
			}
		}
		double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		// A rate counts only if every encoded packet came out again.
		if (got != packets) {
			std::fprintf(stderr, "decoded %zu of %zu packets\n", got, packets);
			return 1;
		}
		// Decimal megabytes, unlike the MiB of the stream size printed below.
		rates.push_back(stream.size() / s / 1e6);
	}
	std::sort(rates.begin(), rates.end());
	double median = rates[rates.size() / 2];
	std::printf("decode: %zu MiB stream, %zu packets (avg %zu bytes, %zu fields), %zu-byte reads, %d runs\n",
		    stream.size() >> 20, packets, stream.size() / packets, fields / packets, chunk, runs);
	std::printf("%-40s %12.1f MB/s   (target >= 500)  %s\n", "decode throughput (median)", median,
		    median >= 500 ? "ok" : "MISSED");
	// Bytes per second over the average packet size, itself rounded down to whole bytes: 600 MB/s
	// at 300 bytes would be 2 Mpackets/s.
	std::printf("%-40s %12.2f Mpackets/s\n", "decode packets (median)", median * 1e6 / (stream.size() / packets) / 1e6);
	return 0;
}
