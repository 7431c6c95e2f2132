// Strict UTF-8 validity (no overlongs, surrogates or code points past U+10FFFF), for the targets' checks.
#pragma once

#include <string_view>

namespace fuzzcheck {

inline bool valid_utf8(std::string_view s)
{
	for (size_t i = 0; i < s.size();) {
		auto b = static_cast<unsigned char>(s[i]);
		size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
		if (n == 0 || i + n > s.size())
			return false;
		char32_t cp = n == 1 ? b : b & (0x7f >> n);
		for (size_t k = 1; k < n; ++k) {
			auto c = static_cast<unsigned char>(s[i + k]);
			if ((c & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (c & 0x3f);
		}
		static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += n;
	}
	return true;
}

} // namespace fuzzcheck
