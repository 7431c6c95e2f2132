// The buddy list: the library's buddy callbacks, the buddy commands and the list views.
#include "pager.h"
#include "peertext.h"
#include "util.h"
#include "vkgroup.h"
#include "vornik.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <curses.h>

namespace {

constexpr int kOffline = YAHOO_STATUS_OFFLINE;

yahoo_account *record_of(YList *l) { return static_cast<yahoo_account *>(l->data); }

void free_records(YList *list)
{
	while (list) {
		YList *next = list->next;
		yahoo_account *ya = record_of(list);
		std::free(ya->msg);
		std::free(ya);
		y_list_free_1(list);
		list = next;
	}
}

// Text from the model as a row shows it: control characters spelled out, a newline continued indented.
std::string shown_text(std::string_view text)
{
	std::string out;
	add_visible(out, indented(text));
	return out;
}

std::string heading_text(const YGroupList &g) { return shown_text("| " + std::to_string(g.id) + " | " + g.name); }

void group_heading(const YGroupList &g) { print_attr(ATTR_HEADING, "%s\n", heading_text(g).c_str()); }

constexpr size_t kLabelColumn = 40; // the presence label starts in the next column

// One buddy line: the numbers, the id after one blank (three in the full view), cut to `cut` bytes.
std::string buddy_text(bool full, size_t cut, const YGroupList &g, const yahoo_account_list &b)
{
	char numbers[64];
	std::snprintf(numbers, sizeof numbers, "| %d.%-2d |", static_cast<int>(g.id), static_cast<int>(b.id));
	std::string text = numbers;
	text += full ? "   " : " ";
	text += b.ya->yahoo_id;
	size_t cols = cut_to_characters(text, cut);
	if (cols < kLabelColumn)
		text.append(kLabelColumn - cols, ' ');
	text += yahoo_status_code(static_cast<enum yahoo_status>(b.ya->status));
	if (b.ya->status == YAHOO_STATUS_CUSTOM && b.ya->msg) {
		text += " - ";
		text += b.ya->msg;
	}
	return shown_text(text);
}

bool shown(const char *tok, const YGroupList &g) { return !tok || static_cast<long>(g.id) == std::atoi(tok); }

bool online(const yahoo_account_list &b) { return b.ya->status != kOffline; }

} // namespace

void ext_yahoo_got_buddies(int, YList *buds)
{
	// The statuses carried over are taken first, so the old list can go before the new one is made and
	// a long list is never held twice.
	std::vector<int> carried;
	for (YList *l = buds; l; l = l->next) {
		auto *item = static_cast<struct yahoo_buddy *>(l->data);
		yahoo_account *old = item && item->id ? search_glist(item->id) : nullptr;
		carried.push_back(old ? old->status : kOffline);
	}
	free_glist();
	free_records(buddies);
	buddies = nullptr;

	YList *tail = nullptr;
	size_t i = 0;
	for (YList *l = buds; l; l = l->next, ++i) {
		auto *item = static_cast<struct yahoo_buddy *>(l->data);
		auto *ya = static_cast<yahoo_account *>(alloc_zeroed(sizeof(yahoo_account)));
		if (item) {
			copy_cut(ya->yahoo_id, item->id);
			copy_cut(ya->group, item->group);
		}
		ya->status = carried[i];
		// Appending through a kept tail: y_list_append walks the whole list each time.
		YList *node = y_list_prepend(nullptr, ya);
		if (tail) {
			tail->next = node;
			node->prev = tail;
		} else {
			tmpbuddies = node;
		}
		tail = node;
	}
	buddies = tmpbuddies;
	tmpbuddies = nullptr;
	mk_glist();
}

void ext_yahoo_status_changed(int, const char *who, int stat, const char *msg, int away, int, int)
{
	yahoo_account *ya = find_buddy(who);
	if (!ya)
		return;
	char text[255];
	if (ya->status == kOffline && stat == YAHOO_STATUS_AVAILABLE) {
		std::snprintf(text, sizeof text, "%s is now ONLINE", who);
		vornik_notification(text, 1);
	} else if (ya->status == YAHOO_STATUS_AVAILABLE && stat == kOffline) {
		std::snprintf(text, sizeof text, "%s is now OFFLINE", who);
		vornik_notification(text, 1);
	}
	ya->status = stat;
	ya->away = away;
	if (msg) {
		char *copy = dup_text(msg);
		std::free(ya->msg);
		ya->msg = copy;
	}
}

char *get_buddy_name(char *yid)
{
	yahoo_account *ya = find_buddy(yid);
	if (!ya)
		return yid;
	return ya->name[0] ? ya->name : ya->yahoo_id;
}

char *find_ingroup(char *bud)
{
	YGroupList *g = group_of(bud);
	return g ? g->name : nullptr;
}

void vornik_add_buddy(char *bud)
{
	yahoo_add_buddy(ylad->id, bud, "vornik_grp", "Hi . . .!");
	print_attr(ATTR_NORMAL, "Adding buddy %s to \"vornik_grp\"...\n", bud);
	yahoo_get_list(ylad->id);
	yahoo_refresh(ylad->id);
}

void vornik_remove_buddy(char *bud)
{
	char *group = find_ingroup(bud);
	if (!group) {
		print_attr(ATTR_NORMAL, "No such buddy\n");
	} else {
		yahoo_remove_buddy(ylad->id, bud, group);
		print_attr(ATTR_NORMAL, "Removing buddy %s from ", bud);
		print_visible(ATTR_NORMAL, indented(std::string(group) + "...\n").c_str());
	}
	yahoo_get_list(ylad->id);
	yahoo_refresh(ylad->id);
}

void vornik_list_groups()
{
	if (!buddygroups)
		return;
	werase(stdscr);
	print_attr(ATTR_NORMAL, "Groups\n---------------\n");
	for_each_group(group_heading);
	print_attr(ATTR_NORMAL, "\n");
}

void vornik_listonline_buddies(char *tok)
{
	if (!buddygroups)
		return;
	werase(stdscr);
	print_attr(ATTR_NORMAL, "Online Buddies\n---------------\n");
	for_each_group([tok](const YGroupList &g) {
		if (!shown(tok, g))
			return;
		bool any = false;
		for_each_member(g, [&any](const yahoo_account_list &b) { any = any || online(b); });
		if (!any)
			return;
		group_heading(g);
		for_each_member(g, [&g](const yahoo_account_list &b) {
			if (online(b))
				print_attr(ATTR_MINE, "%s\n", buddy_text(false, 254, g, b).c_str());
		});
		print_attr(ATTR_NORMAL, "\n");
	});
	print_attr(ATTR_NORMAL, "\n");
}

void vornik_listall_buddies(char *tok)
{
	if (!buddygroups)
		return;
	werase(stdscr);
	// All rows are made before the first wait: while the view waits, a new buddy list may replace
	// the records they come from.
	std::vector<page_row> rows = {{ATTR_NORMAL, "Buddy List", false}, {ATTR_NORMAL, "----------", false}};
	for_each_group([tok, &rows](const YGroupList &g) {
		if (!shown(tok, g))
			return;
		rows.push_back({ATTR_HEADING, heading_text(g), false});
		for_each_member(g, [&rows, &g](const yahoo_account_list &b) {
			rows.push_back({ATTR_MINE, buddy_text(true, 127, g, b), true});
		});
		rows.push_back({ATTR_NORMAL, "", false});
	});
	page_rows(rows);
}
