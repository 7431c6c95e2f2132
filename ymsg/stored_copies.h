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
// and text all match one handed before. The newest are kept, up to a count and a number of bytes.
class StoredCopies {
public:
	explicit StoredCopies(size_t most = 4096, size_t most_bytes = 4 << 20) : most_(most), most_bytes_(most_bytes) {}

	// Whether this message is new; it is remembered either way.
	bool first(std::string_view id, long long time, std::string_view from, std::string_view text);

private:
	struct Entry {
		long long time;
		std::string from, text;
		uint64_t serial; // which of the order's items is this entry's
	};
	static size_t bytes(const std::string &id, const Entry &e) { return id.size() + e.from.size() + e.text.size(); }
	void forget_oldest();

	size_t most_, most_bytes_;
	std::unordered_map<std::string, Entry> by_id_;
	std::deque<std::pair<std::string, uint64_t>> order_; // ids as they came, each with its entry's serial then
	uint64_t serial_ = 0;
	size_t bytes_ = 0;
};

} // namespace ymsg
