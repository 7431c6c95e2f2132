// Talking, sending, group broadcast, auto-reply, receiving and chat history.
#include "convlog.h"
#include "incoming.h"
#include "peertext.h"
#include "stamp.h"
#include "util.h"
#include "vkcontext.h"
#include "vkgroup.h"
#include "vornik.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <curses.h>
#include <strings.h>
#include <unistd.h>

// Keeps a linked list of conversation partners behind hdr, each with a bounded queue of recent
// lines, and moves messages between the user, the Yahoo connection, the screen and the logs. An
// outgoing message goes to the partner in to_id: send_msg stores it, logs it and sends it as
// UTF-8. An incoming one enters at ext_yahoo_got_im, which strips markup, stores, shows and logs
// it, and may answer with the text in armsg. to_id and cfg.message_mode, set when a partner is
// chosen, also decide how incoming text is labelled.
vornik_msglist hdr;
char from_id[kShortText];
char armsg[kShortText];

namespace {

constexpr const char *kAutoPrefix = "AUTO-GENERATED-MSG: ";
constexpr size_t kHeaderMax = kShortText - 1;
constexpr size_t kDisplayMax = kLineSize - 1;

vornik_msglist *find_partner(const char *to)
{
	char cut[kShortText];
	// Stored ids went through copy_cut too, so an overlong id is cut before comparing; uncut, it
	// would not match its own entry.
	copy_cut(cut, to);
	for (vornik_msglist *p = hdr.nxt; p; p = p->nxt)
		if (same_id(p->id, cut))
			return p;
	return nullptr;
}

// A partner's history begins with the end of the log, so a conversation goes on from an earlier run.
vornik_msglist *add_partner(const char *to)
{
	vornik_msglist *p = static_cast<vornik_msglist *>(alloc_zeroed(sizeof(vornik_msglist)));
	copy_cut(p->id, to);
	// New partners go in right behind hdr, which is only the list head and is skipped by searches.
	p->nxt = hdr.nxt;
	hdr.nxt = p;
	// The log gives its entries oldest first, so appending them one by one keeps the queue in time
	// order. Offline messages come back as received ones.
	for (const log_entry &e : convlog_last(p->id, static_cast<size_t>(vornik_hist_limit())))
		vornik_buffer_msg(p, e.text.c_str(), e.direction == log_direction::sent, e.when);
	return p;
}

void send_utf8(const char *to, const char *utf8) { yahoo_send_im(ylad->id, nullptr, to, utf8, 1, 0); }

void talk_usage() { print_attr(ATTR_USAGE, "%s", "Usage : talk <yahoo_id> | -i <index>\n"); }

// Digits only; a number too large for the type matches no group or member.
bool read_number(std::string_view s, unsigned &out)
{
	if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
		return false;
	// On overflow from_chars leaves out untouched, hence the explicit largest value below.
	auto r = std::from_chars(s.data(), s.data() + s.size(), out);
	if (r.ec == std::errc::result_out_of_range)
		out = ~0u;
	return true;
}

// A number that matches no group stands for group 1.
YGroupList &group_or_first(unsigned number)
{
	// Callers check buddygroups first, since the fallback dereferences it.
	YGroupList *g = group_numbered(number);
	return g ? *g : *buddygroups;
}

// The server's answer that a message did not go: to is the recipient, why the reason where it gives one.
void report_undelivered(const char *to, const char *why, int utf8)
{
	char id[kShortText];
	copy_cut(id, to);
	std::string header = *id ? "Message to " + one_row(id) + " not delivered." : "Message not delivered.";
	if (header.size() > kHeaderMax)
		header.resize(kHeaderMax);
	std::string text;
	char *reason = why && *why ? (utf8 ? y_utf8_to_str(why) : dup_text(why)) : nullptr;
	// The 2 leaves room for the leading space and the closing newline, so the text stays within
	// kDisplayMax.
	if (reason)
		text.assign(" ").append(reason, std::min(std::strlen(reason), kDisplayMax - 2));
	text.push_back('\n');
	incoming_show({message_kind::undelivered, header, text});
	// The log gets the whole reason, not the part cut for display.
	convlog_write(id, log_direction::undelivered, reason ? reason : "", std::time(nullptr));
	std::free(reason);
}

} // namespace

int vornik_hist_limit()
{
	// Read on each call, so a changed setting takes effect at the next message; 0 gives 1 and 300
	// gives 255.
	int n = cfg.max_hist;
	return n < 1 ? 1 : n > 255 ? 255 : n;
}

void vornik_buffer_msg(vornik_msglist *itr, const char *msg, int type, time_t when)
{
	// Old lines go before the new one is counted: the count has 8 bits, so 255 lines are the most
	// it holds. The last line dropped is reused, node and text buffer, for the new one.
	vornik_msgs *line = nullptr;
	// With 5 lines held and a limit now 3, three lines go: two are freed, the third becomes the
	// new line, and the count goes from 2 back to 3.
	while (itr->msgs && itr->num >= vornik_hist_limit()) {
		vornik_msgs *old = itr->msgs;
		itr->msgs = old->nxt;
		--itr->num;
		std::free(line ? line->buf : nullptr);
		std::free(line);
		line = old;
	}
	if (!line)
		line = static_cast<vornik_msgs *>(alloc_zeroed(sizeof(vornik_msgs)));
	size_t len = std::strlen(msg) + 1;
	// A fresh node has a null buffer, for which realloc acts as malloc. msg must not point into a
	// line of this partner, as that line may just have been dropped.
	char *buf = static_cast<char *>(std::realloc(line->buf, len));
	if (!buf)
		out_of_memory();
	line->buf = static_cast<char *>(std::memcpy(buf, msg, len));
	line->nxt = nullptr;
	line->type = static_cast<unsigned char>(type);
	line->time = when;
	if (!itr->msgs) {
		itr->msgs = line;
		itr->num = 1;
		return;
	}
	vornik_msgs *tail = itr->msgs;
	while (tail->nxt)
		tail = tail->nxt;
	tail->nxt = line;
	++itr->num;
}

void vornik_store_message(char *msg, char *to, int type)
{
	vornik_msglist *p = find_partner(to);
	vornik_buffer_msg(p ? p : add_partner(to), msg, type, std::time(nullptr));
}

void vornik_restore_history(char *to)
{
	werase(stdscr);
	vornik_msglist *p = find_partner(to);
	// Without logs there is nothing to load, so no empty entry is made just for looking.
	if (!p && cfg.logs)
		p = add_partner(to);
	if (p) {
		std::string label = one_row(to_id);
		std::string sent = label + " << ", received = label + " >> ";
		for (vornik_msgs *m = p->msgs; m; m = m->nxt) {
			print_attr(ATTR_NORMAL, "%s", row_stamp(m->time).c_str());
			print_visible(m->type ? ATTR_MINE : ATTR_PARTNER, (m->type ? sent : received).c_str());
			print_visible(ATTR_NORMAL, (indented(m->buf) + "\n").c_str());
		}
	}
	// Marks all rows as changed, so the next refresh redraws the whole screen.
	wtouchln(stdscr, 0, getmaxy(stdscr), 1);
}

void vornik_message_id(char *who)
{
	if (!who)
		return;
	cfg.message_mode = 1;
	copy_cut(to_id, who);
}

void vornik_message_index(char *to_who)
{
	// Takes "group.member": "2.5" is member 5 of group 2. Null, "2", "2." and "1.2.3" all end in
	// the usage text, the last because "2.3" is not all digits.
	std::string_view s(to_who ? to_who : "");
	size_t dot = s.find('.');
	unsigned group = 0, member = 0;
	if (dot == std::string_view::npos || !read_number(s.substr(0, dot), group) ||
	    !read_number(s.substr(dot + 1), member))
		return talk_usage();
	if (!buddygroups)
		return;
	YGroupList &g = group_or_first(group);
	yahoo_account_list *b = member_numbered(g, member);
	copy_cut(to_id, (b ? b : g.ya_list)->ya->yahoo_id);
	cfg.message_mode = 1;
}

// A non-zero spam sends to all members, offline ones included, and shows the group name without
// brackets; zero skips members who are offline.
void vornik_message_group(int group_index, char *msg, char spam)
{
	if (group_index == 0 || !buddygroups || !msg)
		return;
	YGroupList &g = group_or_first(static_cast<unsigned>(group_index));
	std::string echo = spam ? std::string(g.name) + " << " : "[" + std::string(g.name) + "] << ";
	print_attr(ATTR_NORMAL, "%s", row_stamp(std::time(nullptr)).c_str());
	print_visible(ATTR_MINE, (one_row(echo) + indented(msg) + "\n").c_str());
	// Converted once for the whole group; the buffer must outlive the loop.
	char *utf8 = y_str_to_utf8(msg);
	if (!utf8)
		return;
	for_each_member(
		g,
		[spam, utf8](const yahoo_account_list &n) {
			if (spam || n.ya->status != YAHOO_STATUS_OFFLINE)
				send_utf8(n.ya->yahoo_id, utf8);
		},
		member_order::descending);
	std::free(utf8);
}

void send_msg(char *msg)
{
	if (refuse_unconnected())
		return;
	char *utf8 = y_str_to_utf8(msg);
	// Must come before convlog_write: for a partner without an entry this reads the end of the
	// log, and a message already logged would appear in the history twice.
	vornik_store_message(msg, to_id, 1);
	convlog_write(to_id, log_direction::sent, msg, std::time(nullptr));
	if (utf8)
		send_utf8(to_id, utf8);
	std::free(utf8);
	vkupdate_context();
	vkupdate_cl(send_cl, to_id);
	cfg.reset_flag = 1;
}

void send_msg_unconditional(char *msg, char *to)
{
	char *utf8 = y_str_to_utf8(msg);
	if (utf8)
		send_utf8(to, utf8);
	std::free(utf8);
}

void vornik_send_autoreply(char *who) { send_msg_unconditional(armsg, who); }

// Null changes nothing, and "off" in any letter case clears the flag but leaves the old text in
// armsg. The prefix counts towards the size, so a long message loses its end.
void vornik_set_autoreply(char *msg)
{
	if (!msg)
		return;
	if (strcasecmp(msg, "off") == 0) {
		cfg.ar = 0;
		return;
	}
	cfg.ar = 1;
	std::snprintf(armsg, sizeof armsg, "%s%s", kAutoPrefix, msg);
}

// Works in place, as the write position never passes the read position. "<b>hi</b> all" becomes
// "hi all"; a '<' with no '>' after it ends the text there.
void vornik_strip_markup(char *text)
{
	char *out = text;
	for (char *in = text; *in;) {
		if (*in != '<') {
			*out++ = *in++;
			continue;
		}
		char *close = std::strchr(in, '>');
		if (!close)
			break;
		in = close + 1;
	}
	*out = '\0';
}

void vornik_disp_got_message(char *id, char *buf, int msgtype, std::string_view stamp)
{
	incoming_show({static_cast<message_kind>(msgtype), id, buf, stamp});
}

void ext_yahoo_got_im(int, const char *, const char *who, const char *msg, long tm, int stat, int utf8)
{
	// Tested before the null check, because here msg is the reason, which may be missing.
	if (stat == 2)
		return report_undelivered(who, msg, utf8);
	if (!msg || !who)
		return;
	// An own copy, since stripping edits the text in place.
	char *copy = utf8 ? y_utf8_to_str(msg) : dup_text(msg);
	if (!copy)
		return;
	char sender[kShortText];
	char who_id[kShortText];
	copy_cut(who_id, who);
	copy_cut(sender, get_buddy_name(who_id));
	// A partner already talked with keeps that spelling in the recent list, so a walk over it selects
	// the same conversation as the contexts do.
	const vornik_msglist *known = find_partner(sender);
	copy_cut(from_id, known ? known->id : sender);
	vkupdate_cl(recv_cl, from_id);
	vornik_strip_markup(copy);

	// Kept from message to message, so a burst reuses their room.
	static std::string header, text;
	std::string name = one_row(sender);
	message_kind kind;
	std::string stamp;
	std::time_t when = std::time(nullptr);
	log_direction logged = log_direction::received;
	// A non-zero tm is the time of an offline message. Such a message is shown and logged under
	// that time but not added to the partner's queue.
	if (tm != 0) {
		header.assign("\n[ Offline message from ").append(name).append(" >> ] ");
		kind = message_kind::offline;
		when = static_cast<std::time_t>(tm);
		logged = log_direction::offline;
		stamp = row_stamp(when, true);
	} else {
		stamp = row_stamp(when);
		// Stored before the log write below, for the same reason as in send_msg.
		vornik_store_message(copy, sender, 0);
		if (cfg.message_mode && same_id(sender, to_id)) {
			header.assign(name).append(" >> ");
			kind = message_kind::partner;
		} else {
			header.assign("[").append(name).append("] >> ");
			kind = cfg.message_mode ? message_kind::other_while_talking : message_kind::other;
		}
	}
	if (header.size() > kHeaderMax)
		header.resize(kHeaderMax);
	// Every kind ends its row, the offline one included, so the prompt after it has a row of its own.
	text.assign(copy, std::min(std::strlen(copy), kDisplayMax - 1)).push_back('\n');
	vornik_disp_got_message(header.data(), text.data(), static_cast<int>(kind), stamp);
	// Logs the full stripped text, under the id as it came in rather than the name from
	// get_buddy_name.
	convlog_write(who_id, logged, copy, when);
	std::free(copy);

	if (cfg.ar)
		vornik_send_autoreply(sender);
	cfg.reset_flag = 1;
	std::string popup = std::string("Message from ") + sender;
	if (popup.size() > kShortText - 1)
		popup.resize(kShortText - 1);
	vornik_notification(popup.data(), 0);
}
