// Reading a packet's fields: the first value of each key, groups of fields, numbers, ids.
#include "fields.h"

#include <charconv>

namespace ymsg {

// Reads leading digits and ignores what follows: "12abc" gives 12. Empty text, a leading space or
// plus sign, and a number too large for long long all give def.
long long to_number(std::string_view s, long long def)
{
	long long v = def;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	return ec == std::errc() ? v : def;
}

const std::string_view *Fields::find(int key) const
{
	for (const auto &f : first)
		if (f.first == key)
			return &f.second;
	return nullptr;
}

// Later values of a key already present are dropped, which is what makes the first one win.
void Fields::emplace(int key, std::string_view value)
{
	if (!find(key))
		first.emplace_back(key, value);
}

std::string Fields::text(int key) const
{
	const std::string_view *v = find(key);
	return v ? std::string(c_text(*v)) : std::string();
}

long long Fields::number(int key, long long def) const
{
	const std::string_view *v = find(key);
	return v ? to_number(*v, def) : def;
}

Fields fields_of(const Packet &p)
{
	Fields f;
	f.first.reserve(p.size());
	for (size_t i = 0; i < p.size(); ++i)
		f.emplace(p.key(i), p.value(i));
	return f;
}

// With start key 7, the keys 1, 7, 10, 7 give two groups: 7 and 10, then 7 alone.
std::vector<Fields> groups_of(const Packet &p, int start_key)
{
	std::vector<Fields> out;
	for (size_t i = 0; i < p.size(); ++i) {
		if (p.key(i) == start_key)
			out.emplace_back();
		if (!out.empty())
			out.back().emplace(p.key(i), p.value(i));
	}
	return out;
}

std::vector<Fields> repeating_groups_of(const Packet &p)
{
	// Starts with one open group, so the result is never empty, and a packet without fields gives
	// a single empty group. Keys 4, 14, 4, 14 give two groups.
	std::vector<Fields> out(1);
	out.back().first.reserve(p.size());
	for (size_t i = 0; i < p.size(); ++i) {
		if (out.back().has(p.key(i)))
			out.emplace_back();
		out.back().emplace(p.key(i), p.value(i));
	}
	return out;
}

// Repeated ids are kept.
std::vector<std::string> ids_with(const Packet &p, int key, int other_key)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < p.size(); ++i)
		if ((p.key(i) == key || p.key(i) == other_key) && is_id(p.value(i)))
			out.emplace_back(p.value(i));
	return out;
}

// "a,,b," gives "a" and "b". The parts are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep)
{
	std::vector<std::string_view> out;
	while (!s.empty()) {
		size_t at = s.find(sep);
		std::string_view part = s.substr(0, at);
		if (!part.empty())
			out.push_back(part);
		if (at == std::string_view::npos)
			break;
		s.remove_prefix(at + 1);
	}
	return out;
}

// Copies the ids, so the result does not depend on the input text staying alive.
std::vector<std::string> ids_of(std::string_view comma_separated)
{
	std::vector<std::string> out;
	for (std::string_view id : split(comma_separated, ','))
		if (is_id(id))
			out.emplace_back(id);
	return out;
}

} // namespace ymsg
