// YMSG framing and key/value codec.
#include "packet.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ymsg {

namespace {

// A packet is a 20-byte big-endian header and a payload of decimal key, separator, value,
// separator, repeated. Packet keeps that payload encoded and indexes it, so sending one is a
// header and a copy; the KeyValue functions write the same form without a Packet, measuring first
// and then filling the room made. On the way in, Decoder::feed() gathers bytes and next() takes
// one whole packet at a time from pos_, moving pos_ only after the payload has parsed. The first
// error empties the buffer and every later next() repeats it.
constexpr char kSep[2] = {'\xC0', '\x80'};
constexpr size_t kMaxKeyDigits = 9; // keeps a key inside int

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
	       p[3];
}
// The offset of the next separator at or after from, or npos.
size_t find_sep(std::string_view s, size_t from)
{
	while (from < s.size()) {
		const void *hit = std::memchr(s.data() + from, kSep[0], s.size() - from);
		if (!hit)
			return std::string_view::npos;
		size_t at = static_cast<const char *>(hit) - s.data();
		// A lone C0 belongs to the text, and the search resumes one byte on: in C0 C0 80 the first
		// byte fails the test and the separator is found at 1.
		if (at + 1 < s.size() && s[at + 1] == kSep[1])
			return at;
		from = at + 1;
	}
	return std::string_view::npos;
}

// Takes one to nine digits and nothing else. from_chars() stops at the first foreign character, so
// "12x" fails the end test, and it accepts a minus, which the first-character test refuses.
bool parse_key(std::string_view digits, int &key)
{
	if (digits.empty() || digits.size() > kMaxKeyDigits)
		return false;
	auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
	return ec == std::errc() && end == digits.data() + digits.size() && digits[0] != '-' && digits[0] != '+';
}

char *put16(char *p, uint16_t v)
{
	p[0] = static_cast<char>(v >> 8);
	p[1] = static_cast<char>(v);
	return p + 2;
}
char *put32(char *p, uint32_t v) { return put16(put16(p, static_cast<uint16_t>(v >> 16)), static_cast<uint16_t>(v)); }

// Must match what to_chars() writes, because the room is made from this count. For -12 it starts
// at 2, for the sign and one digit, and one division makes 3. Negating as unsigned also covers the
// smallest int.
size_t key_digits(int key)
{
	size_t n = key < 0 ? 2 : 1;
	for (unsigned v = key < 0 ? 0u - static_cast<unsigned>(key) : static_cast<unsigned>(key); v >= 10; v /= 10)
		++n;
	return n;
}

// Writes the header at p; past it.
char *put_header(char *p, uint16_t version, uint16_t vendor, size_t length, uint16_t service, uint32_t status,
		 uint32_t session_id)
{
	std::memcpy(p, "YMSG", 4);
	p = put16(p + 4, version);
	p = put16(p, vendor);
	// The cast loses nothing, as the callers have held the length to kMaxPayload.
	p = put16(p, static_cast<uint16_t>(length));
	p = put16(p, service);
	p = put32(p, status);
	return put32(p, session_id);
}

// Writes the fields at p; past them.
char *put_fields(char *p, std::span<const KeyValue> fields)
{
	for (const KeyValue &f : fields) {
		p = std::to_chars(p, p + key_digits(f.key), f.key).ptr;
		p = std::copy(kSep, kSep + 2, p);
		p = std::copy(f.value.begin(), f.value.end(), p);
		p = std::copy(kSep, kSep + 2, p);
	}
	return p;
}

// Makes room for a packet at the end of out; where it goes.
char *grow(std::string &out, size_t length)
{
	// Kept as an offset because resize() may move the buffer; the returned pointer lasts only
	// until out changes again.
	size_t at = out.size();
	out.resize(at + kHeaderSize + length);
	return out.data() + at;
}

} // namespace

// The offset is taken after the key and its separator are in place: adding 7 with "bob" to an
// empty packet records offset 3 and length 3 in a payload of 8 bytes.
Packet &Packet::add(int key, std::string_view value)
{
	char digits[16];
	auto res = std::to_chars(digits, digits + sizeof digits, key);
	payload_.append(digits, res.ptr);
	payload_.append(kSep, 2);
	fields_.push_back({key, static_cast<uint32_t>(payload_.size()), static_cast<uint32_t>(value.size())});
	payload_.append(value);
	payload_.append(kSep, 2);
	return *this;
}

Packet &Packet::add(int key, long long value)
{
	char digits[24];
	auto res = std::to_chars(digits, digits + sizeof digits, value);
	return add(key, std::string_view(digits, res.ptr - digits));
}

// The view points into payload_, so it lasts only until the fields next change.
std::string_view Packet::get(int key, std::string_view def) const
{
	for (size_t i = 0; i < fields_.size(); ++i)
		if (fields_[i].key == key)
			return value(i);
	return def;
}

bool Packet::has(int key) const
{
	for (const Field &f : fields_)
		if (f.key == key)
			return true;
	return false;
}

void Packet::clear_fields()
{
	payload_.clear();
	fields_.clear();
}

// All or nothing: a bad key or a missing separator leaves the packet without fields, even if
// earlier pairs were good. An empty payload is valid and gives no fields.
bool Packet::set_payload(std::string_view payload)
{
	clear_fields();
	payload_.assign(payload);
	std::string_view s(payload_);
	size_t pos = 0;
	while (pos < s.size()) {
		size_t key_end = find_sep(s, pos);
		int key;
		if (key_end == std::string_view::npos || !parse_key(s.substr(pos, key_end - pos), key))
			break;
		size_t value_start = key_end + 2;
		size_t value_end = find_sep(s, value_start);
		if (value_end == std::string_view::npos)
			break;
		fields_.push_back({key, static_cast<uint32_t>(value_start), static_cast<uint32_t>(value_end - value_start)});
		pos = value_end + 2;
	}
	// pos moves only past complete pairs, so it reaches the end only when the last value was
	// closed by its separator.
	if (pos == s.size())
		return true;
	clear_fields();
	return false;
}

bool encode(const Packet &p, std::string &out)
{
	const std::string &payload = p.payload();
	if (payload.size() > kMaxPayload)
		return false;
	char *at = put_header(grow(out, payload.size()), p.version, p.vendor, payload.size(), p.service, p.status,
			      p.session_id);
	std::copy(payload.begin(), payload.end(), at);
	return true;
}

size_t payload_size(std::span<const KeyValue> fields)
{
	size_t n = 0;
	// The 4 is the two separators: key 5 with "bob" takes 1 + 4 + 3 = 8 bytes.
	for (const KeyValue &f : fields)
		n += key_digits(f.key) + 4 + f.value.size();
	return n;
}

bool encode(std::string &out, uint16_t service, uint32_t status, uint32_t session_id, std::span<const KeyValue> fields)
{
	size_t length = payload_size(fields);
	if (length > kMaxPayload)
		return false;
	encode_at(grow(out, length), service, status, session_id, fields, length);
	return true;
}

char *encode_at(char *p, uint16_t service, uint32_t status, uint32_t session_id, std::span<const KeyValue> fields,
		size_t payload)
{
	return put_fields(put_header(p, kVersion, 0, payload, service, status, session_id), fields);
}

// packet must not be a view into out, since growing out may move the bytes before they are copied.
bool append_packet(std::string &out, std::string_view packet, std::span<const KeyValue> more)
{
	if (!one_packet(packet))
		return false;
	size_t length = packet.size() - kHeaderSize + payload_size(more);
	if (length > kMaxPayload)
		return false;
	char *p = grow(out, length);
	std::copy(packet.begin(), packet.end(), p);
	// The copied header still holds the old length, at bytes 8 and 9.
	put16(p + 8, static_cast<uint16_t>(length));
	put_fields(p + packet.size(), more);
	return true;
}

bool one_packet(std::string_view bytes)
{
	auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
	// The size test comes first, so that the length field is read only when a whole header is
	// there.
	return bytes.size() >= kHeaderSize && bytes.substr(0, 4) == "YMSG" && get16(p + 8) == bytes.size() - kHeaderSize;
}

void set_session_id(char *packet, uint32_t session_id)
{
	put32(packet + 16, session_id);
}

void Decoder::feed(const char *data, size_t len)
{
	if (!error_.empty())
		return;
	// A drained buffer is reused from the start. Otherwise the consumed front is cut off only once
	// it exceeds the longest possible packet, which spares moving the rest after every small one.
	if (pos_ == buf_.size()) {
		buf_.clear();
		pos_ = 0;
	} else if (pos_ > kHeaderSize + kMaxPayload) {
		buf_.erase(0, pos_);
		pos_ = 0;
	}
	buf_.append(data, len);
}

DecodeResult Decoder::fail(std::string why)
{
	error_ = std::move(why);
	buf_.clear();
	pos_ = 0;
	return DecodeResult::error;
}

DecodeResult Decoder::next(Packet &out)
{
	if (!error_.empty())
		return DecodeResult::error;
	size_t avail = buf_.size() - pos_;
	if (avail < 4) {
		// Even one wrong byte fails at once instead of waiting for four; with nothing buffered the
		// comparison is empty and asks for more.
		if (std::memcmp(buf_.data() + pos_, "YMSG", avail) != 0)
			return fail("bad magic");
		return DecodeResult::need_more;
	}
	const auto *h = reinterpret_cast<const unsigned char *>(buf_.data() + pos_);
	if (std::memcmp(h, "YMSG", 4) != 0)
		return fail("bad magic");
	if (avail < kHeaderSize)
		return DecodeResult::need_more;
	size_t length = get16(h + 8);
	// Checked before waiting for the body, so an overlong packet is refused on its header alone.
	if (kHeaderSize + length > max_packet_)
		return fail("packet longer than allowed");
	if (avail < kHeaderSize + length)
		return DecodeResult::need_more;
	out.version = get16(h + 4);
	out.vendor = get16(h + 6);
	out.service = get16(h + 10);
	out.status = get32(h + 12);
	out.session_id = get32(h + 16);
	// out already has the new header here, so after a failure it holds that header and no fields.
	if (!out.set_payload(std::string_view(buf_.data() + pos_ + kHeaderSize, length)))
		return fail("malformed payload");
	pos_ += kHeaderSize + length;
	return DecodeResult::ok;
}

void Decoder::shrink()
{
	if (buffered() == 0) {
		// Swapping with an empty string gives the memory back, where clear() would usually keep
		// it.
		std::string().swap(buf_);
		pos_ = 0;
	} else if (buf_.capacity() > max_packet_ && buf_.capacity() > 2 * buffered() + kHeaderSize) {
		std::string(buf_, pos_).swap(buf_);
		pos_ = 0;
	}
}

} // namespace ymsg
