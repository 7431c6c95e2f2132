// libFuzzer target for ymsg::Decoder: split reads, re-encoding and chunking invariants.
#include "packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char *why)
{
	std::fprintf(stderr, "invariant broken: %s\n", why);
	std::abort();
}

struct Decoded {
	std::vector<std::string> wire; // each packet re-encoded
	ymsg::DecodeResult last = ymsg::DecodeResult::need_more;
};

// Checks one decoded packet on its own and returns its re-encoding.
std::string check_packet(const ymsg::Packet &p)
{
	std::string wire;
	if (!ymsg::encode(p, wire))
		die("a decoded packet does not encode");
	if (wire.size() != ymsg::kHeaderSize + p.payload().size())
		die("encoded size");

	// The fields tile the payload exactly: digits of the key, separator, value, separator.
	// That is what well-formed means, checked here without the codec's own parser.
	const std::string &payload = p.payload();
	size_t at = 0;
	ymsg::Packet again(p.service, p.status, p.session_id);
	for (size_t i = 0; i < p.size(); ++i) {
		std::string_view v = p.value(i);
		if (v.data() < payload.data() || v.data() + v.size() > payload.data() + payload.size())
			die("a value outside the payload");
		size_t start = static_cast<size_t>(v.data() - payload.data());
		if (start < at + 3 || payload.compare(start - 2, 2, "\xC0\x80") != 0)
			die("a value not after a key and a separator");
		long long key = 0;
		for (size_t k = at; k < start - 2; ++k) {
			if (payload[k] < '0' || payload[k] > '9')
				die("a key that is not decimal digits");
			key = key * 10 + (payload[k] - '0');
			if (key > 0x7fffffff)
				die("a key beyond int");
		}
		if (key != p.key(i))
			die("a key that differs from its digits");
		at = start + v.size();
		if (payload.compare(at, 2, "\xC0\x80") != 0)
			die("a value without its separator");
		at += 2;
		again.add(p.key(i), v);
	}
	if (at != payload.size())
		die("bytes after the last field");
	ymsg::Packet parsed;
	if (!parsed.set_payload(again.payload()))
		die("a payload built from decoded fields does not parse");
	if (parsed.size() != p.size())
		die("field count changed");
	for (size_t i = 0; i < p.size(); ++i)
		if (parsed.key(i) != p.key(i) || parsed.value(i) != p.value(i))
			die("field changed");
	if (p.size() > 0 && p.get(p.key(0)) != p.value(0))
		die("get() misses the first value of a key");
	return wire;
}

// Feeds data in the chunk sizes given (cycled), each chunk in its own exact-size heap
// copy so that a read past what was fed is caught, and drains after every chunk.
Decoded decode(const uint8_t *data, size_t size, const std::vector<size_t> &chunks, bool shrink)
{
	Decoded out;
	ymsg::Decoder d;
	ymsg::Packet p; // reused, as the server and library do
	size_t pos = 0, turn = 0;
	while (pos < size && out.last != ymsg::DecodeResult::error) {
		size_t n = chunks.empty() ? size - pos : chunks[turn++ % chunks.size()];
		if (n > size - pos)
			n = size - pos;
		std::vector<char> chunk(data + pos, data + pos + n);
		d.feed(chunk.data(), chunk.size());
		pos += n;
		size_t before = d.buffered();
		for (;;) {
			out.last = d.next(p);
			if (out.last != ymsg::DecodeResult::ok)
				break;
			std::string w = check_packet(p);
			if (w.size() > before)
				die("a packet larger than what was buffered");
			before -= w.size();
			if (d.buffered() != before)
				die("buffered() does not drop by the packet size");
			out.wire.push_back(std::move(w));
		}
		if (shrink && out.last == ymsg::DecodeResult::need_more)
			d.shrink();
	}
	if (out.last == ymsg::DecodeResult::error && d.error().empty())
		die("an error without a reason");
	if (out.last == ymsg::DecodeResult::error && d.next(p) != ymsg::DecodeResult::error)
		die("the decoder recovered after an error");
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// First byte: how many chunk sizes follow (0-3); then one byte each (0 means 1 byte,
	// larger values grow quadratically so both tiny and large reads occur).
	std::vector<size_t> chunks;
	size_t skip = 0;
	bool shrink = false;
	if (size > 0) {
		unsigned n = data[0] & 3;
		shrink = data[0] & 4;
		skip = 1;
		for (unsigned i = 0; i < n && skip < size; ++i, ++skip)
			chunks.push_back(1 + static_cast<size_t>(data[skip]) * data[skip] / 4);
	}
	data += skip;
	size -= skip;

	Decoded split = decode(data, size, chunks, shrink);
	Decoded whole = decode(data, size, {}, false);

	// How the bytes were split never changes what comes out.
	if (split.wire != whole.wire || split.last != whole.last)
		die("the split changes the result");

	// Whole packets are the input's own bytes, in order.
	size_t at = 0;
	for (const std::string &w : whole.wire) {
		if (w.size() > size - at || w.compare(0, w.size(), reinterpret_cast<const char *>(data) + at, w.size()) != 0)
			die("a packet does not re-encode to its bytes");
		at += w.size();
	}
	if (whole.last == ymsg::DecodeResult::ok)
		die("draining ended on ok");
	return 0;
}
