// libFuzzer target for the library's packet handlers: any service, status and fields, in every login phase.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "library_program.h"
#include "yahoo2.h"

namespace {

// Every service the dispatch knows, and some it does not.
constexpr uint16_t kServices[] = {
	0x01, 0x02, 0x03, 0x04, 0x06, 0x0A, 0x0B, 0x0F, 0x12, 0x14, 0x4B, 0x4C, 0x54, 0x55, 0x57, 0x83, 0x84,
	0x86, 0x8A, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x28, 0x29, 0x2A, 0x46, 0x50, 0x96,
	0x97, 0x98, 0x9B, 0xA0, 0xA8, 0xBD, 0xBE, 0xC2, 0xF0, 0x00, 0x05, 0x99, 0xA7, 0xA9, 0xFFFF,
};
constexpr uint32_t kStatuses[] = {0, 1, 2, 3, 5, 7, 0x16, 0xFFFFFFFF, 0x5A55AA56, 0x5A55AA55, 12, 99, 999};
// The keys the handlers read.
constexpr int kKeys[] = {0,  1,  2,  3,  4,   5,   6,   7,   8,   9,   10,  11,  13,  14,  15,  17,
			 18, 19, 20, 27, 28,  29,  31,  32,  38,  40,  41,  42,  43,  47,  49,  50,
			 52, 53, 54, 56, 57,  58,  59,  60,  63,  64,  65,  66,  87,  88,  89,  94,
			 96, 97, 104, 105, 109, 110, 113, 117, 124, 137, 141, 142, 192, -1, 2147483647};
constexpr const char *kWords[] = {"TYPING", "typing", "GAME", "WEBCAMINVITE", "WEBCAMINVITEREPLY", "fuzzme",
				  "1", "0", "-1", "Friends:bob,carol\n", "bob"};

template <typename T, size_t N> T pick(FuzzedDataProvider &in, const T (&table)[N])
{
	return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

ymsg::Packet packet(FuzzedDataProvider &in)
{
	ymsg::Packet p;
	p.service = in.ConsumeBool() ? pick(in, kServices) : in.ConsumeIntegral<uint16_t>();
	p.status = in.ConsumeBool() ? pick(in, kStatuses) : in.ConsumeIntegral<uint32_t>();
	p.session_id = in.ConsumeIntegral<uint32_t>();
	int fields = in.ConsumeIntegralInRange(0, 24);
	for (int i = 0; i < fields && in.remaining_bytes() > 0; ++i) {
		int key = in.ConsumeBool() ? pick(in, kKeys) : in.ConsumeIntegral<int>();
		if (key < 0)
			key = 0;
		if (in.ConsumeBool())
			p.add(key, pick(in, kWords));
		else
			p.add(key, in.ConsumeRandomLengthString(512));
	}
	return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	auto phase = static_cast<fuzzprog::Phase>(in.ConsumeIntegralInRange(0, 2));
	auto reaction = static_cast<fuzzprog::Reaction>(in.ConsumeIntegralInRange(0, 3));
	int react_at = in.ConsumeIntegralInRange(-1, 30);
	bool raw = in.ConsumeIntegralInRange(0, 7) == 0;
	if (!fuzzprog::start(phase)) {
		fuzzprog::finish();
		return 0;
	}
	fuzzprog::Program &prog = fuzzprog::program();
	prog.reaction = reaction;
	prog.react_at = prog.callbacks + react_at;
	if (raw) {
		std::string bytes = in.ConsumeRemainingBytesAsString();
		fuzzprog::serve_bytes(bytes);
	} else {
		while (in.remaining_bytes() > 0)
			if (!fuzzprog::serve(packet(in)))
				break;
	}
	// A session that lives on answers the program as its phase says.
	if (prog.id) {
		enum yahoo_status st = yahoo_current_status(prog.id);
		if (!prog.logged_in && st != YAHOO_STATUS_OFFLINE)
			fuzzprog::die("a status before the login");
		yahoo_send_im(prog.id, nullptr, "bob", "hello", 1, 0);
		yahoo_set_away(prog.id, YAHOO_STATUS_CUSTOM, "out", 1);
		yahoo_write_ready(prog.id, -1, nullptr);
	}
	fuzzprog::finish();
	return 0;
}
