// Conversation contexts and the lists of recent partners.
#include "lineview.h"
#include "util.h"
#include "vkcontext.h"
#include "vornik.h"

#include <cstring>
#include <string>

#include <curses.h>

char **send_cl;
char **recv_cl;
char **context;
int vkcycle_position;

namespace {

bool filled(const char *entry) { return entry[0] != '\0'; }

// Drops every entry equal to id; the later entries move up, so the filled ones stay a prefix.
void remove_from(char **list, const char *id)
{
	int out = 0;
	for (int i = 0; i < num_context; ++i) {
		if (same_id(list[i], id))
			continue;
		if (out != i)
			copy_cut(list[out], kShortText, list[i]);
		++out;
	}
	for (; out < num_context; ++out)
		list[out][0] = '\0';
}

void select_partner(const char *id)
{
	copy_cut(to_id, id);
	cfg.message_mode = 1;
}

} // namespace

int vksearch_cl(char **haystack, const char *needle)
{
	// Ids are compared as they are stored: cut to fit an entry.
	char cut[kShortText];
	copy_cut(cut, needle);
	for (int i = 0; i < num_context; ++i)
		if (same_id(haystack[i], cut))
			return i;
	return num_context - 1;
}

void vkupdate_cl(char **list, const char *id)
{
	char copy[kShortText];
	copy_cut(copy, id); // id may be one of the list's own entries
	int j = vksearch_cl(list, copy);
	// A partner already listed keeps the spelling it was first listed with.
	if (same_id(list[j], copy))
		copy_cut(copy, list[j]);
	for (; j > 0; --j)
		copy_cut(list[j], kShortText, list[j - 1]);
	copy_cut(list[0], kShortText, copy);
}

void vkupdate_context()
{
	for (int i = 0; i < num_context; ++i) {
		if (!filled(context[i])) {
			copy_cut(context[i], kShortText, to_id);
			return;
		}
		if (same_id(context[i], to_id))
			return;
	}
	// All taken: the partner sent to longest ago gives up its slot.
	int slot = num_context - 1;
	for (int k = num_context - 1; k >= 0; --k) {
		if (filled(send_cl[k])) {
			slot = vksearch_cl(context, send_cl[k]);
			break;
		}
	}
	copy_cut(context[slot], kShortText, to_id);
}

void vkswitch_context(char index)
{
	int slot = index - '0';
	if (slot < 0 || slot >= num_context || !filled(context[slot])) {
		beep();
		leave_line();
		print_attr(ATTR_NORMAL, "\n");
		prompt_again();
		return;
	}
	select_partner(context[slot]);
	vornik_restore_history(to_id);
	prompt_again();
}

void vkcycle_context(char **list)
{
	if (cfg.reset_flag) {
		vkcycle_position = 0;
		cfg.reset_flag = 0;
	}
	for (int j = 0; j < num_context; ++j) {
		int k = (vkcycle_position + j) % num_context;
		if (filled(list[k])) {
			select_partner(list[k]);
			vkcycle_position = (k + 1) % num_context;
			break;
		}
	}
	vornik_restore_history(to_id);
	prompt_again();
}

void vornik_show_context()
{
	for (int i = 0; i < num_context; ++i) {
		print_attr(ATTR_NORMAL, "context:%i ", i + 1);
		print_visible(ATTR_NORMAL, context[i]);
		print_attr(ATTR_NORMAL, "\n");
	}
	print_attr(ATTR_NORMAL, "\n");
}

void vornik_remove_context(char *id)
{
	if (!id)
		return;
	// The rest of the command line: the id is its first word.
	std::string_view rest(id);
	size_t b = rest.find_first_not_of(" \t");
	if (b == std::string_view::npos)
		return;
	size_t e = rest.find_first_of(" \t", b);
	std::string word(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
	char cut[kShortText];
	copy_cut(cut, word);
	remove_from(context, cut);
	remove_from(send_cl, cut);
	remove_from(recv_cl, cut);
}
