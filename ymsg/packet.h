// YMSG framing and key/value codec: bytes in, packets out; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ymsg {

enum Service : uint16_t {
	SVC_LOGON = 0x01,
	SVC_LOGOFF = 0x02,
	SVC_ISAWAY = 0x03,
	SVC_ISBACK = 0x04,
	SVC_MESSAGE = 0x06,
	SVC_USERSTAT = 0x0A,
	SVC_NEWMAIL = 0x0B,
	SVC_NEWCONTACT = 0x0F,
	SVC_PING = 0x12,
	SVC_SYSMESSAGE = 0x14,
	SVC_NOTIFY = 0x4B,
	SVC_VERIFY = 0x4C,
	SVC_AUTHRESP = 0x54,
	SVC_LIST = 0x55,
	SVC_AUTH = 0x57,
	SVC_ADDBUDDY = 0x83,
	SVC_REMBUDDY = 0x84,
	SVC_REJECTCONTACT = 0x86,
	SVC_KEEPALIVE = 0x8A,
	// Received only: conferences, chat rooms, games, files, webcam, buddy icons, search.
	SVC_CONFINVITE = 0x18,
	SVC_CONFLOGON = 0x19,
	SVC_CONFDECLINE = 0x1A,
	SVC_CONFLOGOFF = 0x1B,
	SVC_CONFADDINVITE = 0x1C,
	SVC_CONFMSG = 0x1D,
	SVC_CHATLOGON = 0x1E,
	SVC_CHATLOGOFF = 0x1F,
	SVC_CHATMSG = 0x20,
	SVC_GAMELOGON = 0x28,
	SVC_GAMELOGOFF = 0x29,
	SVC_GAMEMSG = 0x2A,
	SVC_FILETRANSFER = 0x46,
	SVC_WEBCAM = 0x50,
	SVC_CHATONLINE = 0x96,
	SVC_CHATJOIN = 0x98,
	SVC_CHATEXIT = 0x9B,
	SVC_CHATLOGOUT = 0xA0,
	SVC_COMMENT = 0xA8,
	SVC_PICTURE_CHECKSUM = 0xBD,
	SVC_PICTURE = 0xBE,
	SVC_PICTURE_UPLOAD = 0xC2,
	SVC_SEARCH = 0xF0, // the project's own number: YMSG 10 has no search service
};

constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxPayload = 0xFFFF;
constexpr uint16_t kVersion = 10;
constexpr uint32_t kStatusMessageOut = 0x5A55AA56;  // a client's MESSAGE header status
constexpr uint32_t kStatusTyping = 0x16;

// One packet. The payload is kept encoded; fields index into it, so a Packet copies
// and moves safely. Keys repeat and keep their order.
class Packet {
public:
	Packet() = default;
	Packet(uint16_t service, uint32_t status, uint32_t session_id = 0)
	    : service(service), status(status), session_id(session_id) {}

	uint16_t version = kVersion;
	uint16_t vendor = 0;
	uint16_t service = 0;
	uint32_t status = 0;
	uint32_t session_id = 0;

	Packet &add(int key, std::string_view value);
	Packet &add(int key, long long value);

	size_t size() const { return fields_.size(); }
	int key(size_t i) const { return fields_[i].key; }
	std::string_view value(size_t i) const { return {payload_.data() + fields_[i].offset, fields_[i].length}; }
	// The first value of key, or def when the key is absent.
	std::string_view get(int key, std::string_view def = {}) const;
	bool has(int key) const;
	const std::string &payload() const { return payload_; }
	int32_t signed_status() const { return static_cast<int32_t>(status); }

	// Replaces the fields by those of an encoded payload; false when it is malformed.
	bool set_payload(std::string_view payload);
	void clear_fields();

private:
	struct Field {
		int key;
		uint32_t offset;
		uint32_t length;
	};
	std::string payload_;
	std::vector<Field> fields_;
};

// Appends header and payload to out; false (nothing appended) when the payload is
// longer than the 16-bit length field allows.
bool encode(const Packet &p, std::string &out);

// A packet encoded straight from its fields, for one built only to be sent: the bytes encode() gives for a
// Packet holding them, without building one.
struct KeyValue {
	int key;
	std::string_view value;
};
// The payload's length.
size_t payload_size(std::span<const KeyValue> fields);
// Appends the packet (version kVersion, vendor 0); false (nothing appended) when its payload is too long.
bool encode(std::string &out, uint16_t service, uint32_t status, uint32_t session_id, std::span<const KeyValue> fields);
// Writes the same at p, for a room made already: kHeaderSize + payload bytes, payload being payload_size(fields)
// and at most kMaxPayload. Past it.
char *encode_at(char *p, uint16_t service, uint32_t status, uint32_t session_id, std::span<const KeyValue> fields,
		size_t payload);
// bytes hold exactly one packet, as far as its header tells.
bool one_packet(std::string_view bytes);
// Appends an encoded packet with more fields after its own, its length made good; false (nothing appended) when
// it is not one packet or would grow too long.
bool append_packet(std::string &out, std::string_view packet, std::span<const KeyValue> more = {});
// Sets the session id in the header of an encoded packet.
void set_session_id(char *packet, uint32_t session_id);

enum class DecodeResult { ok, need_more, error };

// Accumulates bytes and yields whole packets. After an error it stays failed.
class Decoder {
public:
	explicit Decoder(size_t max_packet = kHeaderSize + kMaxPayload) : max_packet_(max_packet) {}
	void feed(const char *data, size_t len);
	DecodeResult next(Packet &out);
	const std::string &error() const { return error_; }
	size_t buffered() const { return buf_.size() - pos_; }
	// What was fed and not yet taken by next().
	std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
	// Packets longer than this, header included, are an error from now on.
	void limit(size_t max_packet) { max_packet_ = max_packet; }
	// Frees the buffer's memory when nothing is pending, and, past the longest packet, what
	// a short pending rest does not need (idle connections stay small).
	void shrink();

private:
	DecodeResult fail(std::string why);
	std::string buf_;
	size_t pos_ = 0;
	size_t max_packet_;
	std::string error_;
};

} // namespace ymsg
