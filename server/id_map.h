// Tables keyed by id, looked up by string_view without a copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ymsgd {

struct SvHash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V> using IdMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;

} // namespace ymsgd
