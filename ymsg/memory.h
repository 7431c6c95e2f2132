// The library's one answer to exhausted memory: the C API has no way to report it, so it aborts.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ymsg {

template <typename T> T *alloc_zeroed()
{
	auto *p = static_cast<T *>(std::calloc(1, sizeof(T)));
	if (!p)
		std::abort();
	return p;
}

// A C string the caller frees.
inline char *copy_text(std::string_view s)
{
	auto *p = static_cast<char *>(std::malloc(s.size() + 1));
	if (!p)
		std::abort();
	std::memcpy(p, s.data(), s.size());
	p[s.size()] = '\0';
	return p;
}

} // namespace ymsg
