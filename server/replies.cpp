// Builders of the buddy list, presence and offline message packets, split to fit one packet each.
#include "replies.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "keys.h"
#include "names.h"

namespace ymsgd {

using namespace ymsg;

namespace {

// Formats v for real so that a minus sign is counted too: -12 has a value length of 3. The longest
// int64_t takes 20 characters, so the 24-byte buffer cannot run out.
size_t number_size(int key, int64_t v)
{
	char buf[24];
	auto res = std::to_chars(buf, buf + sizeof buf, v);
	return field_size(key, static_cast<size_t>(res.ptr - buf));
}

} // namespace

// Key and value are each followed by a two-byte separator: a two-digit key with a five-byte value
// takes 2 + 2 + 5 + 2 = 11 bytes.
size_t field_size(int key, size_t value_len) { return decimal_digits(static_cast<uint64_t>(key)) + 2 + value_len + 2; }

// Groups match without regard to case and keep their first spelling: the rows Friends/ann,
// Work/bob, friends/cy give "Friends:ann,cy\nWork:bob\n". The vector holds the order, since the
// map has none.
std::string list_text(const std::vector<ListRow> &rows)
{
	struct Group {
		std::string_view name;
		std::string line;
	};
	std::vector<Group> groups;
	std::unordered_map<std::string, size_t> index;
	for (const ListRow &r : rows) {
		// emplace leaves an existing entry as it is, so it->second is the group's position whether
		// the group is new or known.
		auto [it, fresh] = index.emplace(lower(r.group), groups.size());
		if (fresh)
			groups.push_back({r.group, r.group + ":"});
		std::string &line = groups[it->second].line;
		if (line.back() != ':')
			line += ',';
		line += r.buddy;
	}
	std::string text;
	for (const Group &g : groups)
		text.append(g.line).append("\n");
	return text;
}

// The pieces are views into text, which must outlive them, and joined together they give it back
// unchanged. Empty text still gives one empty piece, which list_packets needs to send its closing
// packet. A budget of 0 would cut nothing off and loop forever.
std::vector<std::string_view> split_text(std::string_view text, size_t budget)
{
	std::vector<std::string_view> pieces;
	while (text.size() > budget) {
		// With budget 8, "A:x,y\nB:z\n" has the window "A:x,y\nB:", whose line end at 5 makes the
		// cut 6; "B:z\n" is the second piece.
		std::string_view window = text.substr(0, budget);
		size_t cut = window.rfind('\n');
		if (cut == std::string_view::npos)
			cut = window.rfind(',');
		// The separator stays with the piece before it. Without one in the window the cut falls at
		// the budget itself, even inside a name.
		cut = cut == std::string_view::npos ? budget : cut + 1;
		pieces.push_back(text.substr(0, cut));
		text.remove_prefix(cut);
	}
	pieces.push_back(text);
	return pieces;
}

// budget bounds the list text alone. The field's key and separators, and the last packet's extra
// fields, come on top, so it has to stay clear of the packet limit.
std::vector<ymsg::Packet> list_packets(std::string_view text, std::string_view me, const Cookies &cookies,
				       uint32_t session_id, size_t budget)
{
	std::vector<ymsg::Packet> out;
	std::vector<std::string_view> pieces = split_text(text, budget);
	for (size_t i = 0; i < pieces.size(); ++i) {
		bool last = i + 1 == pieces.size();
		ymsg::Packet &p = out.emplace_back(ymsg::SVC_LIST, last ? 0 : 5, session_id);
		p.add(kBuddyList, pieces[i]);
		if (last)
			p.add(kIgnoreList, "").add(kIdentities, me).add(kCookie, cookies.y).add(kCookie, cookies.t)
				.add(kListOwner, me);
	}
	return out;
}

// presence_size counts exactly these fields, so a field added or dropped here must change there as
// well.
void add_presence(ymsg::Packet &p, const Presence &who)
{
	p.add(kBuddy, who.id).add(kState, static_cast<long long>(who.state));
	if (!who.text.empty())
		p.add(kStatusText, who.text);
	p.add(kAway, who.away ? 1 : 0).add(kBuddySession, static_cast<long long>(who.session));
	p.add(kInChat, 0).add(kFlag, 1);
}

size_t presence_size(const Presence &who)
{
	return field_size(kBuddy, who.id.size()) + number_size(kState, who.state) +
	       (who.text.empty() ? 0 : field_size(kStatusText, who.text.size())) + field_size(kAway, 1) +
	       number_size(kBuddySession, who.session) + field_size(kInChat, 1) + field_size(kFlag, 1);
}

// head counts the digits of the whole list's size, an upper bound for the smaller count each
// packet really carries.
std::vector<ymsg::Packet> logon_packets(std::string_view me, const std::vector<Presence> &online,
					uint32_t session_id, size_t budget)
{
	std::vector<ymsg::Packet> out;
	size_t head = field_size(kAccount, me.size()) + field_size(kId, me.size()) +
		      number_size(kCount, static_cast<int64_t>(online.size()));
	size_t i = 0;
	// The body runs before the test, so an empty list still gives a packet with count 0.
	do {
		size_t end = i, used = head;
		// The first buddy is taken even when over budget, or i would never advance. With head 100,
		// budget 250 and three buddies of 70 bytes, the first packet takes two (240) and the
		// second takes one.
		while (end < online.size() && (end == i || used + presence_size(online[end]) <= budget))
			used += presence_size(online[end++]);
		ymsg::Packet &p = out.emplace_back(ymsg::SVC_LOGON, 0, session_id);
		p.add(kAccount, me).add(kId, me).add(kCount, static_cast<long long>(end - i));
		for (; i < end; ++i)
			add_presence(p, online[i]);
	} while (i < online.size());
	return out;
}

// Must match the fields offline_packets writes: both tags are one digit, and live_id counts only
// beside a stored id.
size_t offline_size(std::string_view from, std::string_view to, std::string_view text, int64_t sent,
		    std::string_view utf8, std::optional<int64_t> stored_id, std::string_view live_id)
{
	return field_size(kOfflineTag, 1) + field_size(kOfflineTag2, 1) + field_size(kSender, from.size()) +
	       field_size(kRecipient, to.size()) + field_size(kText, text.size()) + number_size(kTime, sent) +
	       field_size(kUtf8, utf8.size()) + (stored_id ? number_size(kStoredId, *stored_id) : 0) +
	       (stored_id && !live_id.empty() ? field_size(kLiveId, live_id.size()) : 0);
}

std::vector<OfflinePacket> offline_packets(const std::vector<OfflineRow> &rows, uint32_t session_id, bool with_ids,
					   size_t budget)
{
	std::vector<OfflinePacket> out;
	size_t used = 0;
	for (const OfflineRow &r : rows) {
		std::optional<int64_t> id = with_ids ? std::optional(r.id) : std::nullopt;
		size_t size = offline_size(r.from, r.to, r.text, r.sent, r.utf8, id, r.live_id);
		// A row larger than the budget gets a packet to itself, and the next row then opens
		// another. No rows give no packets.
		if (out.empty() || used + size > budget) {
			out.push_back({ymsg::Packet(ymsg::SVC_MESSAGE, 5, session_id), 0});
			used = 0;
		}
		OfflinePacket &op = out.back();
		ymsg::Packet &p = op.packet;
		p.add(kOfflineTag, 6).add(kOfflineTag2, 6).add(kSender, r.from).add(kRecipient, r.to).add(kText, r.text);
		p.add(kTime, static_cast<long long>(r.sent)).add(kUtf8, r.utf8);
		if (with_ids)
			p.add(kStoredId, static_cast<long long>(r.id));
		if (with_ids && !r.live_id.empty())
			p.add(kLiveId, r.live_id);
		// Overwritten by each row, so it is the highest id only because the rows come in ascending
		// id order.
		op.last_id = r.id;
		used += size;
	}
	return out;
}

} // namespace ymsgd
