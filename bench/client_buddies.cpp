// vornik's buddy model under a long list: replacing it, a burst of presence changes, and its memory.
//   client_buddies [entries] [groups] [runs]
#include "pager.h"
#include "util.h"
#include "vkgroup.h"
#include "vornik.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The session and console parts that the buddy list calls; the views are not measured here.
vornik_vals cfg;
yahoo_local_account *ylad;
void print_attr(vornik_attr, const char *, ...) {}
void print_visible(vornik_attr, const char *) {}
void page_rows(const std::vector<page_row> &) {}
namespace {
// Counts the calls to vornik_notification, so the bench can report how many pop-ups the presence
// bursts raised.
size_t popups;
}
void vornik_notification(char *, int) { ++popups; }
void out_of_memory() { std::abort(); }
extern "C" {
void yahoo_add_buddy(int, const char *, const char *, const char *) {}
void yahoo_remove_buddy(int, const char *, const char *) {}
void yahoo_get_list(int) {}
void yahoo_refresh(int) {}
}

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t)
{
	return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A field of /proc/self/status in kB.
long status_kb(const char *field)
{
	std::ifstream in("/proc/self/status");
	std::string line;
	size_t n = std::strlen(field);
	// The colon test makes the field name match whole, not just as a prefix. atol then skips the
	// blanks after the colon and stops before the unit, and a field that is not found gives -1.
	while (std::getline(in, line))
		if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
			return std::atol(line.c_str() + n + 1);
	return -1;
}

// The library's list as ext_yahoo_got_buddies receives it.
struct server_list {
	std::vector<std::string> ids, groups;
	std::vector<yahoo_buddy> items;
	YList *list = nullptr;

	server_list(size_t entries, size_t group_count)
	{
		ids.reserve(entries);
		groups.reserve(entries);
		items.resize(entries);
		// Rounded up so that i / per_group stays below group_count: 10 entries in 4 groups give 3
		// per group, filled 3, 3, 3 and 1.
		size_t per_group = (entries + group_count - 1) / group_count;
		char buf[64];
		for (size_t i = 0; i < entries; ++i) {
			std::snprintf(buf, sizeof buf, "buddy%05zu", i);
			ids.emplace_back(buf);
			std::snprintf(buf, sizeof buf, "group%03zu", i / per_group);
			groups.emplace_back(buf);
		}
		// Pointers into the strings are taken only now, when both vectors are complete and no
		// growth can move them. Prepending from the last entry to the first leaves the list in
		// ascending order.
		for (size_t i = entries; i-- > 0;) {
			items[i].id = ids[i].data();
			items[i].group = groups[i].data();
			list = y_list_prepend(list, &items[i]);
		}
	}
	// Frees the list's nodes; the buddies and their strings belong to the vectors.
	~server_list() { y_list_free(list); }
};

const char *verdict(bool ok) { return ok ? "ok" : "MISSED"; }

} // namespace

int main(int argc, char **argv)
{
	size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
	size_t group_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
	int runs = argc > 3 ? std::atoi(argv[3]) : 21;
	// Text that is not a number parses as 0 and ends here too. Zero groups would divide by zero in
	// server_list, and zero runs would leave no median to take.
	if (entries == 0 || group_count == 0 || runs <= 0) {
		std::fprintf(stderr, "usage: client_buddies [entries] [groups] [runs]\n");
		return 2;
	}
	yahoo_local_account account{};
	ylad = &account;
	long rss_before = status_kb("VmRSS");

	server_list list(entries, group_count);
	// Left out of the timing, so that each timed call below replaces a list that already exists.
	ext_yahoo_got_buddies(1, list.list); // the first list after login

	// Replacing: every buddy online first, so each replacement carries statuses over.
	std::vector<double> replace_ms;
	for (int r = 0; r < runs; ++r) {
		for (const std::string &id : list.ids)
			ext_yahoo_status_changed(1, id.c_str(), YAHOO_STATUS_AVAILABLE, nullptr, 0, 0, 0);
		// The clock starts after the status changes, so only the replacement itself is measured.
		auto t = clock_type::now();
		ext_yahoo_got_buddies(1, list.list);
		replace_ms.push_back(ms_since(t));
	}

	// Presence bursts: every buddy changes once, alternating up and down with a status text now and then.
	std::vector<double> presence_ms;
	// Drops what the replacement phase counted; the figure printed covers the bursts alone.
	popups = 0;
	for (int r = 0; r < runs; ++r) {
		auto t = clock_type::now();
		for (size_t i = 0; i < entries; ++i) {
			// The parity of run plus index flips each buddy from one run to the next: buddy 0 goes
			// offline in run 0 and available in run 1, buddy 1 the other way round.
			int stat = (r + i) % 2 ? YAHOO_STATUS_AVAILABLE : YAHOO_STATUS_OFFLINE;
			const char *msg = i % 8 == 0 ? "back in five minutes" : nullptr;
			ext_yahoo_status_changed(1, list.ids[i].c_str(), stat, msg, 0, 0, 0);
		}
		presence_ms.push_back(ms_since(t));
	}

	// Read while the list is still held. The figure is for the whole process, so it includes the
	// bench's own strings and items.
	long rss = status_kb("VmRSS");
	long peak = status_kb("VmHWM");
	std::sort(replace_ms.begin(), replace_ms.end());
	std::sort(presence_ms.begin(), presence_ms.end());
	// With 21 runs this is index 10, the true middle; an even number of runs takes the upper of
	// the two middle values.
	double rep = replace_ms[replace_ms.size() / 2], rep_max = replace_ms.back();
	double pres = presence_ms[presence_ms.size() / 2], pres_max = presence_ms.back();

	std::printf("buddies: %zu entries in %zu groups, %d runs, %zu pop-ups raised\n", entries, group_count, runs,
		    popups);
	std::printf("%-40s %12.2f ms   (target <= 10)  %s\n", "buddy list replaced (median)", rep, verdict(rep <= 10));
	std::printf("%-40s %12.2f ms\n", "buddy list replaced (slowest)", rep_max);
	std::printf("%-40s %12.2f ms   (target <= 10)  %s\n", "presence changes, all buddies (median)", pres,
		    verdict(pres <= 10));
	std::printf("%-40s %12.2f ms\n", "presence changes (slowest)", pres_max);
	std::printf("%-40s %12.1f MB   (target <= 16)  %s\n", "RSS with the list", rss / 1024.0, verdict(rss <= 16 * 1024));
	std::printf("%-40s %12.1f MB\n", "peak RSS", peak / 1024.0);
	std::printf("%-40s %12.1f MB\n", "RSS before the list", rss_before / 1024.0);

	// A null YList is the empty list, handed over while the account and the server's list are
	// still alive.
	ext_yahoo_got_buddies(1, nullptr);
	return 0;
}
