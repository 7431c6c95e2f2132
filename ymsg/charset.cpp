// Conversion between the locale's character set and UTF-8 with iconv; nothing is dropped.
#include "charset.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include "yahoo2.h"

namespace ymsg {

namespace {

bool is_utf8_name(const char *codeset)
{
	return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// UTF-8 in, UTF-8 out, with every ill-formed sequence or stray byte replaced by '?'.
std::string clean_utf8(std::string_view in)
{
	std::string out;
	out.reserve(in.size());
	while (!in.empty()) {
		size_t ascii = 0;
		while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80)
			++ascii;
		out.append(in.data(), ascii);
		in.remove_prefix(ascii);
		if (in.empty())
			break;
		size_t n = utf8_sequence_length(in);
		if (n == 0) {
			out.push_back('?');
			n = 1;
		} else {
			out.append(in.data(), n);
		}
		in.remove_prefix(n);
	}
	return out;
}

// A character set iconv does not know: ASCII is the part every one shares.
std::string ascii_only(std::string_view in)
{
	std::string out(in);
	for (char &c : out)
		if (static_cast<unsigned char>(c) >= 0x80)
			c = '?';
	return out;
}

class Iconv {
public:
	Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
	~Iconv()
	{
		if (ok())
			iconv_close(cd_);
	}
	Iconv(const Iconv &) = delete;
	Iconv &operator=(const Iconv &) = delete;
	bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
	iconv_t get() const { return cd_; }

private:
	iconv_t cd_;
};

// skip(rest) says how many input bytes an unconvertible spot takes up.
template <typename Skip>
std::string convert(std::string_view in, const char *to, const char *from, Skip skip)
{
	Iconv cd(to, from);
	if (!cd.ok())
		return {};
	std::string out;
	char buf[1024];
	char *src = const_cast<char *>(in.data());
	size_t left = in.size();
	auto emit = [&](char *end) { out.append(buf, end - buf); };
	while (left > 0) {
		char *dst = buf;
		size_t room = sizeof buf;
		size_t r = iconv(cd.get(), &src, &left, &dst, &room);
		emit(dst);
		if (r != static_cast<size_t>(-1))
			continue;
		if (errno == E2BIG)
			continue;
		// EILSEQ, or EINVAL for a sequence cut off at the end: one '?' and go on.
		size_t n = errno == EINVAL ? left : skip(std::string_view(src, left));
		if (n == 0 || n > left)
			n = 1;
		src += n;
		left -= n;
		dst = buf;
		room = sizeof buf;
		char q = '?';
		char *qp = &q;
		size_t qleft = 1;
		// '?' in the target character set (ASCII-compatible or not).
		if (iconv(cd.get(), &qp, &qleft, &dst, &room) == static_cast<size_t>(-1))
			out.push_back('?');
		else
			emit(dst);
	}
	char *dst = buf;
	size_t room = sizeof buf;
	iconv(cd.get(), nullptr, nullptr, &dst, &room); // the shift state's closing bytes
	emit(dst);
	return out;
}

char *dup_string(const std::string &s)
{
	auto *p = static_cast<char *>(std::malloc(s.size() + 1));
	if (p)
		std::memcpy(p, s.data(), s.size() + 1);
	return p;
}

} // namespace

size_t utf8_sequence_length(std::string_view s)
{
	if (s.empty())
		return 0;
	auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
	unsigned char c = b(0);
	if (c < 0x80)
		return 1;
	size_t n;
	unsigned char lo = 0x80, hi = 0xBF;
	if (c >= 0xC2 && c <= 0xDF)
		n = 2;
	else if (c >= 0xE0 && c <= 0xEF) {
		n = 3;
		if (c == 0xE0)
			lo = 0xA0; // overlong
		if (c == 0xED)
			hi = 0x9F; // surrogates
	} else if (c >= 0xF0 && c <= 0xF4) {
		n = 4;
		if (c == 0xF0)
			lo = 0x90;
		if (c == 0xF4)
			hi = 0x8F; // above U+10FFFF
	} else
		return 0;
	if (s.size() < n)
		return 0;
	if (b(1) < lo || b(1) > hi)
		return 0;
	for (size_t i = 2; i < n; ++i)
		if (b(i) < 0x80 || b(i) > 0xBF)
			return 0;
	return n;
}

std::string to_utf8(std::string_view in, const char *codeset)
{
	if (is_utf8_name(codeset))
		return clean_utf8(in);
	if (!Iconv("UTF-8", codeset).ok())
		return ascii_only(in);
	// Cleaned again in case the converter lets something ill-formed through.
	return clean_utf8(convert(in, "UTF-8", codeset, [](std::string_view) { return size_t{1}; }));
}

std::string from_utf8(std::string_view in, const char *codeset)
{
	if (is_utf8_name(codeset))
		return clean_utf8(in);
	if (!Iconv(codeset, "UTF-8").ok())
		return ascii_only(in);
	return convert(in, codeset, "UTF-8", [](std::string_view rest) { return utf8_sequence_length(rest); });
}

} // namespace ymsg

extern "C" {

char *y_str_to_utf8(const char *in)
{
	if (!in)
		return nullptr;
	return ymsg::dup_string(ymsg::to_utf8(in, nl_langinfo(CODESET)));
}

char *y_utf8_to_str(const char *in)
{
	if (!in)
		return nullptr;
	return ymsg::dup_string(ymsg::from_utf8(in, nl_langinfo(CODESET)));
}

} // extern "C"
