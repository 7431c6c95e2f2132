// Random bytes for session ids and cookies, fetched from the system in blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth.h"

namespace ymsgd {

class RandomPool {
public:
	void fill(unsigned char *out, size_t n)
	{
		while (n--) {
			if (pos_ == sizeof buf_)
				refill();
			*out++ = buf_[pos_++];
		}
	}
	uint32_t u32()
	{
		unsigned char b[4];
		fill(b, 4);
		return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
	}
	// Y64 text of up to 32 random bytes.
	std::string y64(size_t bytes)
	{
		unsigned char b[32];
		fill(b, std::min(bytes, sizeof b));
		return ymsg::y64_encode(b, std::min(bytes, sizeof b));
	}

private:
	void refill()
	{
		ymsg::random_bytes(buf_, sizeof buf_);
		pos_ = 0;
	}
	unsigned char buf_[1024];
	size_t pos_ = sizeof buf_;
};

} // namespace ymsgd
