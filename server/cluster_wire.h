// What the nodes keep in Redis and say to each other: the key and channel names, the Lua scripts that change
// the directory atomically, and the length-prefixed fields of its values and of the messages between nodes.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "directory.h"

namespace ymsgd::wire {

inline constexpr const char *kSessions = "ymsgd:sessions";
inline constexpr const char *kLeases = "ymsgd:leases";
inline constexpr const char *kVersion = "ymsgd:version";
inline constexpr const char *kEvents = "ymsgd:events";
// "Stored for this id": to every node, since the one that holds it may not be known yet.
inline constexpr const char *kPumps = "ymsgd:pumps";

enum Script { kClaim, kRelease, kRenew, kSnapshot, kScriptCount };
// The script's text, for SCRIPT LOAD, and the SHA1 EVALSHA names it by.
const char *script(Script s);
std::string sha1_hex(std::string_view text);

// Appends one field.
void put(std::string &out, std::string_view field);
// The same with one more field inside, tail bytes long, left for the caller to write where the pointer returned
// points: a field made in place.
char *put_fields_open(std::string &out, std::initializer_list<std::string_view> list, size_t tail);
// Appends one field holding the fields of list, as put(out, fields(list)) without the copy.
void put_fields(std::string &out, std::initializer_list<std::string_view> list);
std::string fields(std::initializer_list<std::string_view> list);

// Reads length-prefixed fields; false once the text is not one.
class FieldReader {
public:
	explicit FieldReader(std::string_view s) : rest_(s) {}
	bool next(std::string_view &out)
	{
		// The length's few digits are read as they come, rather than searched past and parsed again.
		constexpr size_t kMaxDigits = 19; // no overflow
		size_t len = 0, colon = 0;
		for (; colon < rest_.size() && rest_[colon] != ':'; ++colon) {
			unsigned digit = static_cast<unsigned char>(rest_[colon]) - '0';
			if (digit > 9 || colon == kMaxDigits)
				return false;
			len = len * 10 + digit;
		}
		if (colon == 0 || colon == rest_.size() || len > rest_.size() - colon - 1)
			return false;
		out = rest_.substr(colon + 1, len);
		rest_.remove_prefix(colon + 1 + len);
		return true;
	}
	template <class T> bool number(T &out)
	{
		std::string_view s;
		if (!next(s))
			return false;
		auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
		return !s.empty() && ec == std::errc() && end == s.data() + s.size();
	}

	std::string_view rest() const { return rest_; }

private:
	std::string_view rest_;
};

// A directory value: node, version, since, id, state, away, sid, text.
bool read_entry(FieldReader &r, DirEntry &e, uint64_t &version);

} // namespace ymsgd::wire
