// Pure decoders from received packets to typed events.
#include "events.h"

#include <algorithm>
#include <climits>

#include <strings.h>

#include "fields.h"
#include "keys.h"
#include "yahoo2_types.h"

namespace ymsg {

namespace {

// Lengths are compared first because a view need not end in a NUL and strncasecmp stops at the
// given count: without that test "GAME" would match the start of "GAMES". Case is ignored.
bool same_word(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value is cut at its first NUL before the emptiness test, so a value that starts with a NUL
// also falls back to self.
std::string me_from(const Packet &p, int key, std::string_view self)
{
	std::string_view v = c_text(p.get(key));
	return std::string(v.empty() ? self : v);
}

// The comma goes in only when both sides have text: "a" and "b,c" give "a,b,c", while an empty
// side leaves no stray separator.
void join_ids(std::string &into, std::string_view more)
{
	if (!into.empty() && !more.empty())
		into += ',';
	into.append(more);
}

// Appends one BuddyState for each group opened by kBuddy, so a packet that lists several buddies
// gives several events. Numbers that a group leaves out become 0.
void presence(const Packet &p, std::vector<Event> &out)
{
	for (const Fields &b : groups_of(p, kBuddy)) {
		std::string who = b.text(kBuddy);
		if (who.empty())
			continue;
		// LOGOFF means offline whatever the group's own state field says. For ISAWAY a missing or
		// unreadable state falls back to the packet's header status; for the other services it
		// falls back to available.
		long long state;
		if (p.service == SVC_LOGOFF)
			state = YAHOO_STATUS_OFFLINE;
		else if (p.service == SVC_ISAWAY)
			state = b.number(kState, p.status);
		else
			state = b.number(kState, YAHOO_STATUS_AVAILABLE);
		// An absent status text stays nullopt, while one that was sent empty becomes an empty
		// string, so the reader of the event can tell the two apart.
		std::optional<std::string> text;
		if (b.has(kStatusText))
			text = b.text(kStatusText);
		out.push_back(BuddyState{std::move(who), static_cast<int>(state), std::move(text),
					 static_cast<int>(b.number(kAway)), static_cast<int>(b.number(kIdleSeconds)),
					 static_cast<int>(b.number(kMobile))});
	}
}

// A stored batch may come in any order; it is read in the order it was sent. A message without
// a time is given the time of its arrival, so it counts as the newest.
void oldest_first(std::vector<Event>::iterator begin, std::vector<Event>::iterator end)
{
	// Time 0 sorts as LONG_MAX: times 20, 0, 10 come out as 10, 20, 0. std::get throws on any
	// other alternative, so the range must hold Message events alone.
	auto sent = [](const Event &e) {
		long t = std::get<Message>(e).time;
		return t == 0 ? LONG_MAX : t;
	};
	// The stable sort keeps packet order among messages with equal times, which includes all those
	// without a time.
	std::stable_sort(begin, end, [&](const Event &a, const Event &b) { return sent(a) < sent(b); });
}

// Turns each repeating group into one Message. The header status applies to the whole packet and
// decides which keys name the two sides, which key holds the text and whether time and ids are
// read.
void messages(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	int stat = p.signed_status();
	// Remembers where this packet's messages begin, so that the sort below leaves alone the events
	// that were already in out. An index is kept because push_back may reallocate and invalidate
	// an iterator.
	size_t first = out.size();
	for (const Fields &m : repeating_groups_of(p)) {
		std::string me, who;
		int text_key = kText;
		if (stat == 2) {
			// The grouping yields one empty group even for a packet without fields, so a group
			// with none of these keys is dropped. One key is enough, which means who can be empty
			// in a status 2 message.
			if (!m.has(kRecipient) && !m.has(kText) && !m.has(kError))
				continue;
			me = self;
			who = m.text(kRecipient);
			text_key = kError; // the text that missed is the user's own; the reason is news
		} else {
			who = m.text(kSender);
			if (who.empty())
				continue;
			me = m.text(kRecipient);
			if (me.empty())
				me = self;
		}
		// A time is read for status 5 alone; a kTime field under another status is ignored and the
		// message carries 0.
		long time = stat == 5 ? static_cast<long>(m.number(kTime)) : 0;
		std::optional<std::string> stored_id;
		if (const std::string_view *id = stat == 5 ? m.find(kStoredId) : nullptr)
			stored_id = std::string(*id);
		std::optional<std::string> live_id;
		if (const std::string_view *tag = stat == 1 || stat == 5 ? m.find(kLiveId) : nullptr)
			live_id = std::string(*tag);
		out.push_back(Message{std::move(me), std::move(who), m.text(text_key), time, stat, m.number(kUtf8) != 0,
				      std::move(stored_id), std::move(live_id)});
	}
	if (stat == 5)
		oldest_first(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

// Gives at most one event. The sender must be a usable id, and a kind outside the four known words
// is dropped without an event.
void notify(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	std::string_view who = p.get(kSender);
	if (!is_id(who))
		return;
	std::string_view kind = p.get(kNotifyKind);
	// The typing kind here is only a placeholder: the chain below either sets the real kind or
	// returns before n is stored.
	Notify n{Notify::typing, me_from(p, kRecipient, self), std::string(who), static_cast<int>(to_number(p.get(kFlag)))};
	if (same_word(kind, "TYPING"))
		n.kind = Notify::typing;
	else if (same_word(kind, "GAME"))
		n.kind = Notify::game;
	else if (same_word(kind, "WEBCAMINVITE"))
		n.kind = Notify::webcam_invite;
	else if (same_word(kind, "WEBCAMINVITEREPLY"))
		n.kind = Notify::webcam_invite_reply;
	else
		return;
	out.push_back(std::move(n));
}

// Serves two services. REJECTCONTACT is a rejection whatever its status; otherwise status 3 means
// added, 7 means rejected, and other statuses give no event. Without a name for the other side
// nothing is reported.
void contact(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	if (p.service == SVC_REJECTCONTACT) {
		// The presence of kBuddy decides, not its content: if it is there but empty, kWho is not
		// tried and no event follows.
		std::string who = f.has(kBuddy) ? f.text(kBuddy) : f.text(kWho);
		if (!who.empty())
			out.push_back(Contact{Contact::rejected, std::string(self), std::move(who), f.text(kText)});
		return;
	}
	std::string who = f.text(kWho);
	if (who.empty())
		return;
	if (p.status == 3)
		out.push_back(Contact{Contact::added, me_from(p, kId, self), std::move(who), f.text(kText)});
	else if (p.status == 7)
		out.push_back(Contact{Contact::rejected, std::string(self), std::move(who), f.text(kText)});
}

void buddy_answer(const Packet &p, std::vector<Event> &out)
{
	// The default of -1 keeps a missing or non-numeric code apart from success: "0" ends here
	// silently, while no code at all is reported as a refusal with code -1.
	long long code = to_number(p.get(kCode), -1);
	if (code == 0)
		return;
	Fields f = fields_of(p);
	out.push_back(BuddyAnswer{p.service == SVC_ADDBUDDY, f.text(kBuddy), f.text(kGroup), code,
				  std::string(c_text(p.get(kCode)))});
}

// A room is required for every conference event. The service then picks the key that names the
// acting person, and with() drops the event when that key is missing or empty.
void conference(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	std::string room = f.text(kConfRoom);
	if (room.empty())
		return;
	std::string me = me_from(p, kId, self);
	// Runs make only once a name is found. The makers copy me and room and take over who, so each
	// event owns its strings.
	auto with = [&](int key, auto make) {
		std::string who = f.text(key);
		if (!who.empty())
			out.push_back(make(std::move(who)));
	};
	switch (p.service) {
	case SVC_CONFINVITE:
	case SVC_CONFADDINVITE:
		with(kConfHost, [&](std::string who) {
			// Invitees and members are gathered from the whole packet in packet order, since f
			// holds only the first value of each key.
			return ConfInvite{me, std::move(who), room, f.text(kConfText), ids_with(p, kConfInvitee, kConfMember)};
		});
		break;
	case SVC_CONFLOGON:
		with(kConfMember, [&](std::string who) { return ConfJoin{me, std::move(who), room}; });
		break;
	case SVC_CONFDECLINE:
		with(kConfDecliner, [&](std::string who) { return ConfDecline{me, std::move(who), room, f.text(kText)}; });
		break;
	case SVC_CONFLOGOFF:
		with(kConfLeaver, [&](std::string who) { return ConfLeave{me, std::move(who), room}; });
		break;
	case SVC_CONFMSG:
		with(kWho, [&](std::string who) {
			return ConfMessage{me, std::move(who), room, f.text(kText), f.number(kUtf8) != 0};
		});
		break;
	}
}

// Each kChatMember field opens a new member, and the age, alias and other fields up to the next
// one belong to it. Members with an empty id are left out; missing numbers become 0.
std::vector<ChatMember> chat_members(const Packet &p)
{
	std::vector<ChatMember> out;
	for (const Fields &m : groups_of(p, kChatMember)) {
		std::string id = m.text(kChatMember);
		if (!id.empty())
			out.push_back(ChatMember{std::move(id), static_cast<int>(m.number(kChatAge)),
						 static_cast<int>(m.number(kChatAttribs)), m.text(kChatAlias),
						 m.text(kChatLocation)});
	}
	return out;
}

void chat(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	std::string me = me_from(p, kId, self);
	// This test comes before the switch, so a status of -1 gives a ChatError for whichever chat
	// service carries it, and nothing else in the packet is read.
	if (p.signed_status() == -1) {
		out.push_back(ChatError{std::move(me)});
		return;
	}
	std::string room = f.text(kChatRoom);
	std::string who = f.text(kChatMember);
	switch (p.service) {
	case SVC_CHATJOIN:
		if (room.empty())
			return;
		// A topic marks the user's own join, even when the topic is empty: the members then go
		// into one ChatJoin. Without it, each member becomes a ChatUserJoin of its own.
		if (f.has(kChatTopic)) {
			out.push_back(ChatJoin{std::move(me), std::move(room), f.text(kChatTopic), chat_members(p)});
			return;
		}
		// me and room are copied here, not moved, because every pass of the loop needs them again.
		for (ChatMember &m : chat_members(p))
			out.push_back(ChatUserJoin{me, room, std::move(m)});
		break;
	case SVC_CHATEXIT:
		if (!room.empty() && !who.empty())
			out.push_back(ChatLeave{std::move(me), std::move(room), std::move(who)});
		break;
	case SVC_COMMENT:
	case SVC_CHATMSG:
		if (!room.empty() && !who.empty())
			out.push_back(ChatMessage{std::move(me), std::move(who), std::move(room), f.text(kChatText),
						  static_cast<int>(f.number(kChatMsgType, 1)), f.number(kUtf8) != 0});
		break;
	case SVC_CHATLOGOUT:
	case SVC_CHATLOGOFF:
		out.push_back(ChatLogout{std::move(me)});
		break;
	case SVC_CHATONLINE:
		if (f.has(kText))
			out.push_back(ChatCategories{f.text(kText)});
		break;
	// decode passes in a whole range of services, so some may arrive that have no event here.
	default:
		break;
	}
}

// Both a sender and a URL are needed for an event; the remaining fields are optional and become 0
// or empty.
void file(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	std::string who = f.text(kSender), url = f.text(kUrl);
	if (who.empty() || url.empty())
		return;
	out.push_back(File{me_from(p, kRecipient, self), std::move(who), std::move(url),
			   static_cast<long>(f.number(kFileExpires)), f.text(kText), f.text(kFileName),
			   static_cast<unsigned long>(f.number(kSize))});
}

void webcam(const Packet &p, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	std::string who = f.text(kSender);
	int flag = static_cast<int>(f.number(kFlag));
	// A data request is handled before the check on who because its event carries only the flag
	// and needs no sender.
	if (p.status == 3) {
		out.push_back(WebcamDataRequest{flag});
		return;
	}
	if (who.empty())
		return;
	switch (p.status) {
	case 0: {
		// find gives the raw value, whereas text() would cut the image at its first NUL byte. A
		// missing image becomes an empty string.
		const std::string_view *image = f.find(kImage);
		std::string bytes(image ? *image : std::string_view());
		// The size is taken before bytes is moved into the event. It stands in for an absent
		// kSize: 500 image bytes without that field give a real_size of 500.
		auto size = static_cast<unsigned int>(bytes.size());
		out.push_back(WebcamImage{std::move(who), std::move(bytes), static_cast<unsigned int>(f.number(kSize, size)),
					  static_cast<unsigned int>(f.number(kTime))});
		break;
	}
	case 1:
		out.push_back(WebcamViewer{std::move(who), flag});
		break;
	case 2:
		out.push_back(WebcamClosed{std::move(who), flag});
		break;
	}
}

// An upload answer needs only a URL, so it is handled before the sender check. For the rest, a
// checksum packet ignores the flag, while PICTURE uses it: 1 is a request, 2 delivers an icon, and
// other values give no event.
void picture(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	if (p.service == SVC_PICTURE_UPLOAD) {
		std::string url = f.text(kUrl);
		if (!url.empty())
			out.push_back(IconUploaded{std::move(url)});
		return;
	}
	std::string who = f.text(kSender);
	if (who.empty())
		return;
	std::string me = me_from(p, kRecipient, self);
	int checksum = static_cast<int>(f.number(kIconChecksum));
	if (p.service == SVC_PICTURE_CHECKSUM)
		out.push_back(IconChecksum{std::move(me), std::move(who), checksum});
	else if (f.number(kFlag) == 1)
		out.push_back(IconRequest{std::move(me), std::move(who)});
	else if (f.number(kFlag) == 2)
		out.push_back(Icon{std::move(me), std::move(who), f.text(kUrl), checksum});
}

void search(const Packet &p, std::vector<Event> &out)
{
	Fields f = fields_of(p);
	std::vector<std::string> ids = ids_with(p, kBuddy);
	// Counted before ids is moved away. It is the default for both found and total: three ids
	// without counts give 3 and 3. Counts the packet does send are kept even if they differ from
	// the number of ids.
	auto n = static_cast<long long>(ids.size());
	out.push_back(SearchResult{static_cast<int>(f.number(kCount, n)), static_cast<int>(f.number(kSearchStart)),
				   static_cast<int>(f.number(kSearchTotal, n)), std::move(ids)});
}

} // namespace

// Returns nullopt unless both the service and the status mark a refusal, so other packets can be
// passed in too.
std::optional<LoginFailure> decode_login_failure(const Packet &p)
{
	if (p.service != SVC_AUTHRESP || p.signed_status() != -1)
		return std::nullopt;
	LoginFailure f{static_cast<int>(to_number(p.get(kCode), YAHOO_LOGIN_SOCK)), std::nullopt};
	if (p.has(kUrl))
		f.url = std::string(c_text(p.get(kUrl)));
	return f;
}

Challenge decode_challenge(const Packet &p)
{
	return Challenge{std::string(p.get(kAuthType, "0")), std::string(p.get(kChallenge))};
}

// Buddy text is joined without a separator because a line may run across packets: "Friends:an" and
// "n,bob" give "Friends:ann,bob". The id lists are joined with a comma, so each part must hold
// whole ids. A flag once set stays set.
void ListText::append(const ListText &more)
{
	buddies += more.buddies;
	join_ids(ignore, more.ignore);
	join_ids(identities, more.identities);
	has_ignore |= more.has_ignore;
	has_identities |= more.has_identities;
	has_cookies |= more.has_cookies;
}

ListPart decode_list_part(const Packet &p)
{
	ListPart part{{}, p.status == 5};
	ListText &t = part.text;
	// Walks all fields instead of using fields_of, which would keep only the first value of a key
	// that repeats. The flags are set even for an empty value, so a list that was sent empty still
	// gets its event later.
	for (size_t i = 0; i < p.size(); ++i) {
		std::string_view v = p.value(i);
		switch (p.key(i)) {
		case kBuddyList:
			t.buddies.append(v);
			break;
		case kIgnoreList:
			join_ids(t.ignore, v);
			t.has_ignore = true;
			break;
		case kIdentities:
			join_ids(t.identities, v);
			t.has_identities = true;
			break;
		case kCookie:
			t.has_cookies = true;
			break;
		}
	}
	return part;
}

// Needs the text of all parts joined, since a line cut between packets would be misread.
// "Friends:ann,bob" becomes two Buddy entries, both in group Friends; a group without ids leaves
// no entry.
void decode_buddy_list(const ListText &text, std::vector<Event> &out)
{
	Buddies l;
	for (std::string_view line : split(text.buddies, '\n')) {
		// back() is valid because split returns no empty parts. A line of just '\r' becomes empty
		// here and is then skipped for want of a colon.
		if (line.back() == '\r')
			line.remove_suffix(1);
		size_t colon = line.find(':');
		if (colon == std::string_view::npos)
			continue;
		std::string group(c_text(line.substr(0, colon)));
		for (std::string &id : ids_of(line.substr(colon + 1)))
			l.buddies.push_back(Buddy{group, std::move(id)});
	}
	// Pushed even when no buddy was found, so a complete list is reported in any case.
	out.push_back(std::move(l));
	if (text.has_ignore)
		out.push_back(IgnoreList{ids_of(text.ignore)});
	if (text.has_identities)
		out.push_back(Identities{ids_of(text.identities)});
	if (text.has_cookies)
		out.push_back(Cookies{});
}

// The result tells whether the service is known, not whether an event was added: a known packet
// that lacks needed fields still returns true and leaves out as it was.
bool decode(const Packet &p, std::string_view self, std::vector<Event> &out)
{
	switch (p.service) {
	case SVC_LOGON:
	case SVC_USERSTAT: // other servers' answer to the presence refresh
	case SVC_ISAWAY:
	case SVC_ISBACK:
	case SVC_LOGOFF:
		presence(p, out);
		return true;
	case SVC_MESSAGE:
		messages(p, self, out);
		return true;
	case SVC_NOTIFY:
		notify(p, self, out);
		return true;
	case SVC_NEWCONTACT:
		// Status 1 is the presence of a buddy just added, as other servers send it.
		if (p.status == 1)
			presence(p, out);
		else
			contact(p, self, out);
		return true;
	case SVC_REJECTCONTACT:
		contact(p, self, out);
		return true;
	case SVC_ADDBUDDY:
	case SVC_REMBUDDY:
		buddy_answer(p, out);
		return true;
	case SVC_NEWMAIL: {
		Fields f = fields_of(p);
		std::string from = f.text(kMailFrom);
		// The sender falls back to kMailName when kMailFrom is absent or empty.
		out.push_back(Mail{from.empty() ? f.text(kMailName) : std::move(from), f.text(kSubject),
				   static_cast<int>(f.number(kMailCount))});
		return true;
	}
	case SVC_SYSMESSAGE:
		out.push_back(SystemMessage{std::string(c_text(p.get(kText)))});
		return true;
	case SVC_PING:
		out.push_back(Ping{});
		return true;
	case SVC_KEEPALIVE:
	case SVC_GAMELOGON:
	case SVC_GAMELOGOFF:
	case SVC_GAMEMSG:
		return true; // games are announced by NOTIFY
	case SVC_CONFINVITE:
	case SVC_CONFLOGON:
	case SVC_CONFDECLINE:
	case SVC_CONFLOGOFF:
	case SVC_CONFADDINVITE:
	case SVC_CONFMSG:
		conference(p, self, out);
		return true;
	case SVC_CHATLOGON:
	case SVC_CHATLOGOFF:
	case SVC_CHATMSG:
		chat(p, self, out);
		return true;
	case SVC_FILETRANSFER:
		file(p, self, out);
		return true;
	case SVC_WEBCAM:
		webcam(p, out);
		return true;
	case SVC_PICTURE_CHECKSUM:
	case SVC_PICTURE:
	case SVC_PICTURE_UPLOAD:
		picture(p, self, out);
		return true;
	case SVC_SEARCH:
		search(p, out);
		return true;
	default:
		// Reached only by services without a case above. Those inside the range count as read even
		// where chat() has no event for them.
		if (p.service >= SVC_CHATONLINE && p.service <= SVC_COMMENT) {
			chat(p, self, out);
			return true;
		}
		return false;
	}
}

} // namespace ymsg
