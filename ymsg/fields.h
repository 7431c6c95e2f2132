// Reading a packet's fields: the first value of each key, groups of fields, numbers, ids.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packet.h"

namespace ymsg {

// A number, or def when the text is none.
long long to_number(std::string_view s, long long def = 0);
// What a C string made of the value shows: the text up to its first NUL.
inline std::string_view c_text(std::string_view v) { return v.substr(0, v.find('\0')); }
// A value with a NUL byte is no id: the program would see it cut short or empty.
inline bool is_id(std::string_view s) { return !s.empty() && s.find('\0') == std::string_view::npos; }

// The first value of each key in a run of fields. A packet has a handful of fields, so a
// flat list beats a tree here. The values point into the packet.
struct Fields {
	std::vector<std::pair<int, std::string_view>> first;

	const std::string_view *find(int key) const;
	void emplace(int key, std::string_view value);
	bool has(int key) const { return find(key) != nullptr; }
	std::string text(int key) const; // as a C string shows it; empty when absent
	long long number(int key, long long def = 0) const;
};

Fields fields_of(const Packet &p);
// The fields in groups, each opened by start_key; fields before the first are dropped.
std::vector<Fields> groups_of(const Packet &p, int start_key);
// The fields in groups that end where a key repeats (one group per message).
std::vector<Fields> repeating_groups_of(const Packet &p);

// Every value of key (or other_key) that is an id, in packet order.
std::vector<std::string> ids_with(const Packet &p, int key, int other_key = -1);
// The ids of a comma-separated text.
std::vector<std::string> ids_of(std::string_view comma_separated);
// The non-empty parts of s between separators.
std::vector<std::string_view> split(std::string_view s, char sep);

} // namespace ymsg
