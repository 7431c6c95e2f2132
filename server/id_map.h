// Tables keyed by id, looked up by string_view without a copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ymsgd {

struct SvHash {
	using is_transparent = void;
	// Ids are short: a multiply-fold per 8 bytes costs a fraction of the general-purpose hash, which several
	// lookups of every message pay. Unseeded, as that one is.
	size_t operator()(std::string_view s) const
	{
		uint64_t h = kOdd ^ s.size();
		const char *p = s.data();
		size_t n = s.size();
		for (; n >= 8; p += 8, n -= 8) {
			uint64_t word;
			std::memcpy(&word, p, 8);
			h = fold(h ^ word);
		}
		uint64_t tail = 0;
		for (size_t i = 0; i < n; ++i)
			tail |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
		return fold(h ^ tail);
	}

private:
	static constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ull;
	static uint64_t fold(uint64_t x)
	{
		unsigned __int128 m = static_cast<unsigned __int128>(x) * kOdd;
		return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
	}
};
template <class V> using IdMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;
using IdSet = std::unordered_set<std::string, SvHash, std::equal_to<>>;

} // namespace ymsgd
