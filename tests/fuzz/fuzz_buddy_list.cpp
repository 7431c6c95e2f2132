// libFuzzer target for the buddy list text (key 87): split over LIST packets, checked against the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"
#include "library_program.h"
#include "yahoo2_types.h"
#include "yahoo_list.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>; // group, id

// Delivers text as key 87 of LIST packets cut at the given sizes; what ext_yahoo_got_buddies saw.
// A complete list leaves nothing behind, so one session takes several deliveries.
Entries deliver(const std::string &text, const std::vector<size_t> &cuts, bool other_keys)
{
	Entries got;
	bool seen = false;
	fuzzprog::program().on_buddies = [&](YList *l) {
		if (seen)
			fuzzprog::die("a second list for one delivery");
		seen = true;
		for (YList *n = l; n; n = n->next) {
			auto *b = static_cast<yahoo_buddy *>(n->data);
			got.emplace_back(b->group, b->id);
		}
	};
	size_t at = 0;
	for (size_t i = 0; i <= cuts.size(); ++i) {
		bool last = i == cuts.size();
		size_t n = last ? text.size() - at : std::min(cuts[i], text.size() - at);
		ymsg::Packet p(ymsg::SVC_LIST, last ? 0 : 5, 0x1234abcd);
		p.add(ymsg::kBuddyList, std::string_view(text).substr(at, n));
		if (other_keys)
			p.add(ymsg::kIgnoreList, "x,y").add(ymsg::kIdentities, "fuzzme").add(ymsg::kCookie, "Y\tv=1")
			    .add(ymsg::kListOwner, "fuzzme");
		at += n;
		if (!fuzzprog::serve(p))
			fuzzprog::die("the session ended on a list");
	}
	if (!seen)
		fuzzprog::die("no list after the last packet");
	return got;
}

// Every entry stands in the text in order: its line's group before the first colon, then the id
// between separators.
void check_against(const std::string &text, const Entries &got)
{
	std::string_view t(text);
	size_t pos = 0;
	for (const auto &[group, id] : got) {
		if (id.empty() || id.find_first_of(",\n") != std::string::npos)
			fuzzprog::die("an id with a separator in it");
		if (group.find_first_of(":\n") != std::string::npos)
			fuzzprog::die("a group with a colon or line end in it");
		for (;;) {
			size_t hit = t.find(id, pos);
			if (hit == std::string_view::npos)
				fuzzprog::die("an id not in the text, or out of order");
			size_t end = hit + id.size();
			bool starts = hit > 0 && (t[hit - 1] == ',' || t[hit - 1] == ':');
			bool ends = end == t.size() || t[end] == ',' || t[end] == '\n' ||
				    (t[end] == '\r' && (end + 1 == t.size() || t[end + 1] == '\n'));
			size_t line = t.rfind('\n', hit - 1);
			line = line == std::string_view::npos ? 0 : line + 1;
			size_t colon = t.find(':', line);
			// A group name reaches the program as a C string: cut at a NUL.
			std::string_view name = colon < hit ? t.substr(line, colon - line) : std::string_view();
			name = name.substr(0, name.find('\0'));
			if (starts && ends && colon < hit && name == group) {
				pos = end;
				break;
			}
			pos = hit + 1;
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	std::vector<size_t> cuts(in.ConsumeIntegralInRange(0, 4));
	for (size_t &c : cuts)
		c = in.ConsumeIntegralInRange<size_t>(0, 64);
	bool other_keys = in.ConsumeBool();
	std::string text = in.ConsumeRemainingBytesAsString();
	// The field separator cannot stand in a value.
	for (size_t at; (at = text.find("\xC0\x80")) != std::string::npos;)
		text.erase(at, 2);

	if (!fuzzprog::start(fuzzprog::Phase::logged_in))
		fuzzprog::die("no login");
	Entries whole = deliver(text, {}, other_keys);
	check_against(text, whole);
	if (!cuts.empty() && deliver(text, cuts, !other_keys) != whole)
		fuzzprog::die("the split over packets changes the list");
	fuzzprog::finish();
	return 0;
}
