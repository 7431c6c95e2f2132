// Tab: four blanks in a chat line, otherwise the completion of the buddy id after "talk".
#include "lineview.h"
#include "vkgroup.h"
#include "vornik.h"

#include <string>
#include <string_view>

#include <strings.h>

namespace {

// How many buddy nodes have an id beginning with prefix (any letter case); followed becomes the id
// of the last of them in numbered order.
size_t count_matches(std::string_view prefix, std::string &followed)
{
	prefix_matches m = ids_with_prefix(prefix);
	if (m.last)
		followed = m.last;
	return m.count;
}

// Completes the id after "talk" with what every matching id shares. When growth runs out (the followed
// id ends at the grown prefix while all first matches still match), that whole prefix is the shared one.
void try_auto_complete()
{
	std::string_view line(mbuf, ix);
	size_t at = !line.empty() && line[0] == '!' ? 1 : 0;
	if (line.size() < at + 5 || strncasecmp(line.data() + at, "talk", 4) != 0)
		return;
	if (!buddygroups)
		return;
	// Copied: appending moves the line under a view of it.
	std::string typed(line.substr(at + 5));
	if (typed.size() > kShortText - 1)
		return;
	std::string followed;
	size_t first = count_matches(typed, followed);
	if (first == 0)
		return;
	std::string shared;
	if (first == 1) {
		shared = followed;
	} else {
		std::string grown = typed;
		for (;;) {
			if (followed.size() <= grown.size()) {
				shared = followed.substr(0, grown.size());
				break;
			}
			grown += followed[grown.size()];
			if (count_matches(grown, followed) < first) {
				shared = followed.substr(0, grown.size() - 1);
				break;
			}
		}
	}
	if (shared.size() > typed.size())
		append_input(shared.c_str() + typed.size());
}

} // namespace

void tab_handler()
{
	if (cfg.message_mode && (ix == 0 || mbuf[0] != '!')) {
		for (int i = 0; i < 4; ++i)
			insert_bytes(" ", 1);
		return;
	}
	if (ix != 0)
		try_auto_complete();
}
