// The codec, fed bytes: round trips, malformed input, and reads split anywhere.
#include "packet.h"
#include "keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ymsg::DecodeResult;
using ymsg::Decoder;
using ymsg::Packet;
using namespace ymsg::keys;

constexpr int kNeverSent = 99; // no service uses it

const std::string kSep = "\xC0\x80";

// Builds the 20 header bytes by hand, so the decoder is not tested only against the encoder. The
// length is whatever the caller claims and need not match what follows, which the malformed cases
// use.
std::string header(uint16_t length, uint16_t service = ymsg::SVC_MESSAGE, std::string magic = "YMSG")
{
	std::string h = magic;
	// The explicit lengths here and below keep the NUL bytes, at which a plain literal would end.
	h += std::string("\x00\x0a\x00\x00", 4);
	h += static_cast<char>(length >> 8);
	h += static_cast<char>(length & 0xff);
	h += static_cast<char>(service >> 8);
	h += static_cast<char>(service & 0xff);
	h += std::string("\xff\xff\xff\xff\x00\x00\x00\x07", 8);
	return h;
}

// The length field holds 16 bits, so the payload must not pass 65535 bytes or the cast would wrap.
std::string framed(const std::string &payload, uint16_t service = ymsg::SVC_MESSAGE)
{
	return header(static_cast<uint16_t>(payload.size()), service) + payload;
}

Packet sample()
{
	Packet p(ymsg::SVC_MESSAGE, ymsg::kStatusMessageOut, 0x1234abcd);
	// The text holds a lone \xC0, the first byte of the separator, which must stay text as no \x80
	// follows. The last value is empty and must still come back as a field.
	p.add(kId, "alice").add(kRecipient, "bob").add(kText, "h\xc3\xa9llo \xC0 there").add(kUtf8, 1LL);
	p.add(kImvironment, ";0").add(kImvironmentFlag, "");
	return p;
}

TEST(Packet, EncodesTheHeaderBigEndian)
{
	std::string out;
	ASSERT_TRUE(ymsg::encode(Packet(ymsg::SVC_VERIFY, 0x01020304, 0xa0b0c0d0), out));
	// After the magic and version come a zero payload length, the service 0x004c, the status and
	// the session id, each with its high byte first.
	EXPECT_EQ(out, std::string("YMSG\x00\x0a\x00\x00\x00\x00\x00\x4c\x01\x02\x03\x04\xa0\xb0\xc0\xd0", 20));
}

TEST(Packet, RoundTripKeepsEveryField)
{
	Packet in = sample();
	std::string wire;
	ASSERT_TRUE(ymsg::encode(in, wire));
	Decoder d;
	d.feed(wire.data(), wire.size());
	Packet out;
	ASSERT_EQ(d.next(out), DecodeResult::ok);
	EXPECT_EQ(out.service, in.service);
	EXPECT_EQ(out.status, in.status);
	EXPECT_EQ(out.signed_status(), static_cast<int32_t>(ymsg::kStatusMessageOut));
	EXPECT_EQ(out.session_id, 0x1234abcdu);
	ASSERT_EQ(out.size(), in.size());
	for (size_t i = 0; i < in.size(); ++i) {
		EXPECT_EQ(out.key(i), in.key(i));
		EXPECT_EQ(out.value(i), in.value(i));
	}
	EXPECT_EQ(out.get(kText), "h\xc3\xa9llo \xC0 there");
	// The fallback tells an empty field from a missing one: a key sent with no value gives "", and
	// one not sent gives "absent".
	EXPECT_EQ(out.get(kImvironmentFlag, "absent"), "");
	EXPECT_EQ(out.get(kNeverSent, "absent"), "absent");
	// The one packet used up all the bytes, so nothing is left to decode.
	EXPECT_EQ(d.next(out), DecodeResult::need_more);
}

TEST(Packet, RepeatedKeysKeepTheirOrder)
{
	std::string payload;
	// The list alternates keys and values, and each gets its own separator, the last one too.
	for (const char *kv : {"7", "ann", "10", "0", "7", "bob", "10", "2", "7", "ann"})
		payload += kv + kSep;
	Decoder d;
	std::string wire = framed(payload, ymsg::SVC_LOGON);
	d.feed(wire.data(), wire.size());
	Packet p;
	ASSERT_EQ(d.next(p), DecodeResult::ok);
	std::vector<std::string> got;
	for (size_t i = 0; i < p.size(); ++i)
		got.push_back(std::to_string(p.key(i)) + "=" + std::string(p.value(i)));
	EXPECT_EQ(got, (std::vector<std::string>{"7=ann", "10=0", "7=bob", "10=2", "7=ann"}));
}

TEST(Packet, CopiesStayValid)
{
	Packet a = sample();
	Packet b = a;
	// The source of the copy is overwritten and the copy is then moved from, so c must not lean on
	// the bytes of either.
	a = Packet();
	Packet c = std::move(b);
	EXPECT_EQ(c.get(kRecipient), "bob");
}

TEST(Packet, OversizedPayloadIsNotEncoded)
{
	Packet p(ymsg::SVC_MESSAGE, 0);
	// The value alone fills the limit, so its key and separators push the payload over. A refusal
	// must leave the output as it was.
	p.add(kText, std::string(ymsg::kMaxPayload, 'x'));
	std::string out = "keep";
	EXPECT_FALSE(ymsg::encode(p, out));
	EXPECT_EQ(out, "keep");
}

// Encoded from its fields, a packet is byte for byte what a Packet holding them gives, up to the largest
// payload; one byte more appends nothing.
TEST(Packet, EncodedFromFieldsAsFromAPacket)
{
	// Two digits of key and two separators of two bytes make 6, so the longest value is 65535 - 6
	// = 65529 bytes.
	const size_t overhead = 2 + 2 * kSep.size();
	std::string longest(ymsg::kMaxPayload - overhead, 'x');
	std::vector<std::vector<ymsg::KeyValue>> cases = {
		{},
		{{kId, "alice"}, {kRecipient, "bob"}, {kText, "h\xc3\xa9llo \xC0 there"}, {kUtf8, "1"},
		 {kImvironment, ";0"}, {kImvironmentFlag, ""}},
		{{kText, "a"}, {kText, "b"}, {123456789, std::string_view("\0z", 2)}},
		{{kText, longest}},
	};
	for (const auto &fields : cases) {
		Packet p(ymsg::SVC_MESSAGE, 1, 0x01020304);
		for (const ymsg::KeyValue &f : fields)
			p.add(f.key, f.value);
		// The text already in the output shows that encoding appends and does not overwrite.
		std::string want, got = "before";
		ASSERT_TRUE(ymsg::encode(p, want));
		// The size worked out from the fields alone must match the payload really built, since the
		// length field and the limit rest on it.
		EXPECT_EQ(ymsg::payload_size(fields), p.payload().size());
		ASSERT_TRUE(ymsg::encode(got, ymsg::SVC_MESSAGE, 1, 0x01020304, fields));
		EXPECT_EQ(got, "before" + want);
		EXPECT_TRUE(ymsg::one_packet(want));
	}
	std::string too_long(longest.size() + 1, 'x'), out = "keep";
	EXPECT_FALSE(ymsg::encode(out, ymsg::SVC_MESSAGE, 1, 0, std::vector<ymsg::KeyValue>{{kText, too_long}}));
	EXPECT_EQ(out, "keep");
}

// What a node takes as one packet to pass on as it stands: only bytes whose header tells their length.
TEST(Packet, OnePacketIsWhatItsHeaderSays)
{
	std::string wire;
	ASSERT_TRUE(ymsg::encode(sample(), wire));
	// Writes over bytes 16 to 19 of the finished packet, the last four of the header, and leaves
	// the payload alone.
	ymsg::set_session_id(wire.data(), 0xa0b0c0d0);
	EXPECT_EQ(wire.substr(16, 4), "\xa0\xb0\xc0\xd0");
	Decoder d;
	d.feed(wire.data(), wire.size());
	Packet out;
	ASSERT_EQ(d.next(out), DecodeResult::ok);
	EXPECT_EQ(out.session_id, 0xa0b0c0d0u);
	EXPECT_EQ(out.payload(), sample().payload());
	// In turn: nothing at all, a header one byte short, one byte too many, one too few, and a
	// wrong magic.
	for (const std::string &bad : {std::string(), wire.substr(0, 19), wire + "x", wire.substr(0, wire.size() - 1),
				       "XMSG" + wire.substr(4)})
		EXPECT_FALSE(ymsg::one_packet(bad)) << bad.size();
	// A bare header that claims no payload is a complete packet.
	EXPECT_TRUE(ymsg::one_packet(framed("")));
}

// A packet passed on with a field added is what encoding all its fields gives; what is not one packet, or would
// pass the largest payload, appends nothing.
TEST(Packet, AppendedWithMoreFieldsAsIfEncodedWithThem)
{
	std::vector<ymsg::KeyValue> own = {{kRecipient, "bob"}, {kText, "hi"}}, more = {{10032, "n/1/0"}};
	std::vector<ymsg::KeyValue> all = own;
	all.insert(all.end(), more.begin(), more.end());
	std::string packet, want, got = "before";
	ASSERT_TRUE(ymsg::encode(packet, ymsg::SVC_MESSAGE, 1, 7, own));
	// The packet encoded from both field lists at once is the yardstick: appending must also raise
	// the length in the header, or the two would differ.
	ASSERT_TRUE(ymsg::encode(want, ymsg::SVC_MESSAGE, 1, 7, all));
	ASSERT_TRUE(ymsg::append_packet(got, packet, more));
	EXPECT_EQ(got, "before" + want);
	got.clear();
	// With no further fields the packet is copied as it stands.
	ASSERT_TRUE(ymsg::append_packet(got, packet));
	EXPECT_EQ(got, packet);

	const size_t overhead = 2 + 2 * kSep.size();
	std::string full;
	// This packet is already at the limit, so even one short field more must be refused.
	ASSERT_TRUE(ymsg::encode(full, ymsg::SVC_MESSAGE, 1, 0,
				 std::vector<ymsg::KeyValue>{{kText, std::string(ymsg::kMaxPayload - overhead, 'x')}}));
	std::string out = "keep";
	EXPECT_FALSE(ymsg::append_packet(out, full, more));
	// Without its first byte the magic no longer matches, so this is not a packet and nothing is
	// appended.
	EXPECT_FALSE(ymsg::append_packet(out, packet.substr(1), more));
	EXPECT_EQ(out, "keep");
}

// "14", two separators and the value: the value that makes the payload exactly kMaxPayload.
TEST(Packet, LargestPayloadRoundTripsAndOneByteMoreIsRefused)
{
	const size_t overhead = 2 + 2 * kSep.size();
	Packet largest(ymsg::SVC_MESSAGE, 0);
	largest.add(kText, std::string(ymsg::kMaxPayload - overhead, 'x'));
	ASSERT_EQ(largest.payload().size(), ymsg::kMaxPayload);
	std::string wire;
	ASSERT_TRUE(ymsg::encode(largest, wire));
	ASSERT_EQ(wire.size(), ymsg::kHeaderSize + 0xFFFF);
	// The length field is at its highest value here. A larger payload could not be described in
	// its two bytes.
	EXPECT_EQ(wire.substr(8, 2), "\xff\xff");
	Decoder d;
	// The last byte is held back: the decoder must wait for it and then finish with that byte
	// alone.
	d.feed(wire.data(), wire.size() - 1);
	Packet out;
	EXPECT_EQ(d.next(out), DecodeResult::need_more);
	d.feed(wire.data() + wire.size() - 1, 1);
	ASSERT_EQ(d.next(out), DecodeResult::ok);
	EXPECT_EQ(out.payload(), largest.payload());
	EXPECT_EQ(out.get(kText), largest.get(kText));

	Packet over(ymsg::SVC_MESSAGE, 0);
	over.add(kText, std::string(ymsg::kMaxPayload - overhead + 1, 'x'));
	std::string none;
	EXPECT_FALSE(ymsg::encode(over, none));
	EXPECT_TRUE(none.empty());
}

// The bytes are a std::string and not a C string because headers contain NULs.
struct MalformedCase {
	const char *name;
	std::string bytes;
	DecodeResult expected;
};

// Adds nothing to the base class. It ties the table of cases below to the one test body, which
// fetches its row through GetParam.
class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRejectedOrWaitedFor)
{
	const MalformedCase &c = GetParam();
	Decoder d;
	d.feed(c.bytes.data(), c.bytes.size());
	Packet p;
	// An error means that no later byte could mend the input, while need_more means that it may
	// still become a packet.
	EXPECT_EQ(d.next(p), c.expected);
	if (c.expected == DecodeResult::error) {
		EXPECT_FALSE(d.error().empty());
		// A failed decoder stays failed, even when good bytes follow.
		std::string good = framed("");
		d.feed(good.data(), good.size());
		EXPECT_EQ(d.next(p), DecodeResult::error);
	}
}

// A wrong magic is refused as soon as it shows, so "YX" fails with two bytes, while 19 good header
// bytes are waited for. In length_past_the_data the header claims 10 bytes and 4 follow. The
// lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(
	MalformedCase{"bad_magic", header(0, 1, "YMSH"), DecodeResult::error},
	MalformedCase{"bad_magic_in_first_bytes", "YX", DecodeResult::error},
	MalformedCase{"short_header", header(0).substr(0, 19), DecodeResult::need_more},
	MalformedCase{"length_past_the_data", header(10) + "1" + kSep + "x", DecodeResult::need_more},
	MalformedCase{"odd_fields", framed("1" + kSep + "a" + kSep + "5" + kSep), DecodeResult::error},
	MalformedCase{"missing_final_separator", framed("1" + kSep + "alice"), DecodeResult::error},
	MalformedCase{"key_without_separator", framed("1"), DecodeResult::error},
	MalformedCase{"key_not_a_number", framed("x1" + kSep + "a" + kSep), DecodeResult::error},
	MalformedCase{"negative_key", framed("-1" + kSep + "a" + kSep), DecodeResult::error},
	MalformedCase{"empty_key", framed(kSep + "a" + kSep), DecodeResult::error},
	MalformedCase{"key_too_long", framed("12345678901" + kSep + "a" + kSep), DecodeResult::error},
	MalformedCase{"half_separator_at_end", framed("1" + kSep + "a\xC0"), DecodeResult::error}),
    [](const auto &info) { return info.param.name; });

TEST(Decoder, ByteSwappedVersionAndEmptyPayloadAreAccepted)
{
	std::string wire = header(0, ymsg::SVC_VERIFY);
	// Turns the version bytes 00 0a into 0a 00. The decoder reports them as 0x0a00 and does not
	// swap them back.
	wire[4] = 0x0a;
	wire[5] = 0x00;
	Decoder d;
	d.feed(wire.data(), wire.size());
	Packet p;
	ASSERT_EQ(d.next(p), DecodeResult::ok);
	EXPECT_EQ(p.version, 0x0a00);
	EXPECT_EQ(p.size(), 0u);
}

TEST(Decoder, EverySplitPointGivesTheSamePackets)
{
	std::string wire;
	ASSERT_TRUE(ymsg::encode(sample(), wire));
	// Encoding appends, so the three packets end up back to back in one string.
	ASSERT_TRUE(ymsg::encode(Packet(ymsg::SVC_PING, 0).add(kPingInterval, 60LL).add(kPingInterval2, 13LL), wire));
	ASSERT_TRUE(ymsg::encode(Packet(ymsg::SVC_VERIFY, 1), wire));
	// Both ends count as cuts too, so one of the two parts is empty and the decoder is also fed
	// zero bytes.
	for (size_t cut = 0; cut <= wire.size(); ++cut) {
		Decoder d;
		// Collected over both parts, because a packet may be completed by either one. The order
		// has to come out the same at every cut.
		std::vector<uint16_t> services;
		Packet p;
		for (auto part : {wire.substr(0, cut), wire.substr(cut)}) {
			d.feed(part.data(), part.size());
			DecodeResult r;
			// One feed can complete several packets, so next is called until it gives something
			// other than ok, which must be need_more.
			while ((r = d.next(p)) == DecodeResult::ok)
				services.push_back(p.service);
			ASSERT_EQ(r, DecodeResult::need_more) << "cut at " << cut;
		}
		EXPECT_EQ(services, (std::vector<uint16_t>{ymsg::SVC_MESSAGE, ymsg::SVC_PING, ymsg::SVC_VERIFY}))
		    << "cut at " << cut;
		// Bytes left over here would be taken as the start of whatever is fed next.
		EXPECT_EQ(d.buffered(), 0u);
	}
}

TEST(Decoder, ByteAtATime)
{
	std::string wire;
	ASSERT_TRUE(ymsg::encode(sample(), wire));
	Decoder d;
	Packet p;
	// Stops one byte short of the end. Up to there every call must ask for more, and only the
	// final byte may complete the packet.
	for (size_t i = 0; i + 1 < wire.size(); ++i) {
		d.feed(&wire[i], 1);
		ASSERT_EQ(d.next(p), DecodeResult::need_more) << i;
	}
	d.feed(&wire.back(), 1);
	ASSERT_EQ(d.next(p), DecodeResult::ok);
	EXPECT_EQ(p.get(kText), "h\xc3\xa9llo \xC0 there");
	// Called once the packet has been taken out, when no bytes are waiting, and it must leave the
	// count at zero.
	d.shrink();
	EXPECT_EQ(d.buffered(), 0u);
}

} // namespace
