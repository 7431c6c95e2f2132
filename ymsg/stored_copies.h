// The stored messages one account was handed, so that a copy a server hands again is told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ymsg {

// A store may give a deleted message's id to a new one, so a message is a copy only when its id, time, sender
// and text all match one handed before. A tag is never given to another message, and a live message has no
// time: a tagged one is a copy when its tag, sender and text match. The newest of both kinds are kept, up to
// one count and one number of bytes.
class StoredCopies {
public:
	explicit StoredCopies(size_t most = 4096, size_t most_bytes = 4 << 20) : most_(most), most_bytes_(most_bytes) {}

	// Whether this stored message is new; it is remembered either way.
	bool first(std::string_view id, long long time, std::string_view from, std::string_view text);
	// Whether this tagged message, live or stored, is new; it is remembered either way.
	bool first_live(std::string_view tag, std::string_view from, std::string_view text);

private:
	struct Entry {
		long long time;
		std::string from, text;
		uint64_t serial; // which of the order's items is this entry's
	};
	using Memory = std::unordered_map<std::string, Entry>;
	struct Handed {
		bool tagged;
		std::string key;
		uint64_t serial;
	};
	static size_t bytes(const std::string &id, const Entry &e) { return id.size() + e.from.size() + e.text.size(); }
	Memory &memory(bool tagged) { return tagged ? by_tag_ : by_id_; }
	bool first_in(bool tagged, std::string_view key, long long time, std::string_view from, std::string_view text);
	void forget_oldest();

	size_t most_, most_bytes_;
	Memory by_id_, by_tag_;
	std::deque<Handed> order_; // as they came, each with its entry's serial then
	uint64_t serial_ = 0;
	size_t bytes_ = 0;
};

} // namespace ymsg
