// Delivery of decoded events to the program's callbacks, as the C types the callbacks take.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "callbacks.h"
#include "memory.h"
#include "session.h"

namespace ymsg {

namespace {

// Releases what BuddyItems::add allocates: the three texts, then the struct. An allocated field
// added there needs its free here too.
void free_buddy(yahoo_buddy *b)
{
	std::free(b->group);
	std::free(b->id);
	std::free(b->real_name);
	std::free(b);
}

void free_member(yahoo_chat_member *m)
{
	std::free(m->id);
	std::free(m->alias);
	std::free(m->location);
	std::free(m);
}

// Gives std::free the signature Owned asks for when T is char; a function taking void * does not
// fit that template parameter.
void free_text(char *s) { std::free(s); }

// A list handed to the program stays the library's: freed, items and all, once the callback returns.
template <typename T, void (*Free)(T *)> struct Owned {
	YList *list = nullptr;
	Owned() = default;
	// A copy would share the nodes, and both destructors would free them.
	Owned(const Owned &) = delete;
	Owned &operator=(const Owned &) = delete;
	~Owned()
	{
		// The items go first, while the nodes that lead to them still exist; freeing the list
		// before the walk would leave n->next dangling.
		for (YList *n = list; n; n = n->next)
			Free(static_cast<T *>(n->data));
		y_list_free(list);
	}
	// Takes over the item, which must come from the allocator that Free releases to. The returned
	// head is stored because appending to the empty list creates it.
	void add(T *item) { list = y_list_append(list, item); }
};

struct BuddyItems : Owned<yahoo_buddy, free_buddy> {
	// Copies both views, so their source need not outlive the list. This add hides the one in
	// Owned, hence the qualified call below. Ignore lists and search results reuse it with an
	// empty group.
	void add(std::string_view group, std::string_view id)
	{
		auto *b = alloc_zeroed<yahoo_buddy>();
		b->group = copy_text(group);
		b->id = copy_text(id);
		b->real_name = copy_text(""); // texts are never null; no real names in YMSG 10 lists
		Owned::add(b);
	}
};

struct Texts : Owned<char, free_text> {
	explicit Texts(const std::vector<std::string> &items)
	{
		for (const std::string &s : items)
			add(copy_text(s));
	}
};

struct ChatMembers : Owned<yahoo_chat_member, free_member> {
	explicit ChatMembers(const std::vector<ChatMember> &members)
	{
		for (const ChatMember &m : members) {
			auto *cm = alloc_zeroed<yahoo_chat_member>();
			cm->id = copy_text(m.id);
			cm->age = m.age;
			cm->attribs = m.attribs;
			cm->alias = copy_text(m.alias);
			cm->location = copy_text(m.location);
			add(cm);
		}
	}
};

// Code 3 means different things by direction, so each test checks a.adding as well. Adding bob to
// Friends with code 2 gives "could not add bob to Friends: already in the list"; code 2 on a
// removal falls through to the server's own code text.
std::string buddy_error(const BuddyAnswer &a)
{
	std::string why = std::string(a.adding ? "could not add " : "could not remove ") + a.who +
			  (a.adding ? " to " : " from ") + a.group + ": ";
	if (a.adding && a.code == 2)
		return why + "already in the list";
	if (a.adding && a.code == 3)
		return why + "no such user";
	if (!a.adding && a.code == 3)
		return why + "not in that group";
	return why + "the server answered " + a.code_text;
}


// std::visit picks the overload for the type the event holds, so a new event type needs its own
// overload here. Texts are passed as pointers into the event and lists as temporaries, so the
// program must copy whatever it wants to keep after the callback returns.
struct Deliver {
	const Callbacks &cb;
	int id;
	int fd;

	void operator()(const Buddies &e) const
	{
		BuddyItems l;
		for (const Buddy &b : e.buddies)
			l.add(b.group, b.id);
		cb.got_buddies(id, l.list);
	}
	void operator()(const IgnoreList &e) const
	{
		BuddyItems l;
		for (const std::string &who : e.ids)
			l.add("", who);
		cb.got_ignore(id, l.list);
	}
	void operator()(const Identities &e) const
	{
		Texts l(e.ids);
		cb.got_identities(id, l.list);
	}
	void operator()(const Cookies &) const { cb.got_cookies(id); }
	void operator()(const BuddyState &e) const
	{
		// A missing text reaches the program as null, while one that is present but empty arrives
		// as "", so the two can be told apart.
		cb.status_changed(id, e.who.c_str(), e.state, e.text ? e.text->c_str() : nullptr, e.away, e.idle, e.mobile);
	}
	void operator()(const Message &e) const
	{
		long tm = e.time;
		// With stat 5, a time of 0 becomes the current time and a real time is kept. With another
		// stat, 0 is passed on as it is.
		if (e.stat == 5 && tm == 0)
			tm = static_cast<long>(std::time(nullptr)); // non-zero marks it as stored
		cb.got_im(id, e.me.c_str(), e.who.c_str(), e.text.c_str(), tm, e.stat, e.utf8);
	}
	void operator()(const Notify &e) const
	{
		// A webcam invitation has no parameter for e.flag, so the flag is dropped there; the other
		// three kinds pass it on.
		switch (e.kind) {
		case Notify::typing:
			cb.typing_notify(id, e.me.c_str(), e.who.c_str(), e.flag);
			break;
		case Notify::game:
			cb.game_notify(id, e.me.c_str(), e.who.c_str(), e.flag);
			break;
		case Notify::webcam_invite:
			cb.webcam_invite(id, e.me.c_str(), e.who.c_str());
			break;
		case Notify::webcam_invite_reply:
			cb.webcam_invite_reply(id, e.me.c_str(), e.who.c_str(), e.flag);
			break;
		}
	}
	void operator()(const Contact &e) const
	{
		// Whatever is not Contact::added is reported as a rejection, whose callback has no
		// parameter for e.me.
		if (e.kind == Contact::added)
			cb.contact_added(id, e.me.c_str(), e.who.c_str(), e.text.c_str());
		else
			cb.rejected(id, e.who.c_str(), e.text.c_str());
	}
	// The refusal is reported as non-fatal with number 0, so the reason is in the text alone. The
	// temporary string lives until cb.error returns.
	void operator()(const BuddyAnswer &e) const { cb.error(id, buddy_error(e).c_str(), 0, 0); }
	void operator()(const Mail &e) const { cb.mail_notify(id, e.from.c_str(), e.subject.c_str(), e.count); }
	void operator()(const SystemMessage &e) const { cb.system_message(id, e.text.c_str()); }
	void operator()(const Ping &) const { cb.got_ping(id, nullptr); }
	void operator()(const ConfInvite &e) const
	{
		Texts l(e.members);
		cb.got_conf_invite(id, e.me.c_str(), e.who.c_str(), e.room.c_str(), e.text.c_str(), l.list);
	}
	void operator()(const ConfJoin &e) const { cb.conf_userjoin(id, e.me.c_str(), e.who.c_str(), e.room.c_str()); }
	void operator()(const ConfDecline &e) const
	{
		cb.conf_userdecline(id, e.me.c_str(), e.who.c_str(), e.room.c_str(), e.text.c_str());
	}
	void operator()(const ConfLeave &e) const { cb.conf_userleave(id, e.me.c_str(), e.who.c_str(), e.room.c_str()); }
	void operator()(const ConfMessage &e) const
	{
		cb.conf_message(id, e.me.c_str(), e.who.c_str(), e.room.c_str(), e.text.c_str(), e.utf8);
	}
	void operator()(const ChatJoin &e) const
	{
		ChatMembers l(e.members);
		// The one callback that is given the session's descriptor.
		cb.chat_join(id, e.me.c_str(), e.room.c_str(), e.topic.c_str(), l.list, fd);
	}
	void operator()(const ChatUserJoin &e) const
	{
		// Builds a list of one so that the member is converted and freed in the same way as in
		// ChatJoin. The callback gets that first item, valid until l is destroyed on return.
		ChatMembers l({e.member});
		cb.chat_userjoin(id, e.me.c_str(), e.room.c_str(), static_cast<yahoo_chat_member *>(l.list->data));
	}
	void operator()(const ChatLeave &e) const { cb.chat_userleave(id, e.me.c_str(), e.room.c_str(), e.who.c_str()); }
	void operator()(const ChatMessage &e) const
	{
		cb.chat_message(id, e.me.c_str(), e.who.c_str(), e.room.c_str(), e.text.c_str(), e.type, e.utf8);
	}
	void operator()(const ChatLogout &e) const { cb.chat_yahoologout(id, e.me.c_str()); }
	void operator()(const ChatError &e) const { cb.chat_yahooerror(id, e.me.c_str()); }
	void operator()(const ChatCategories &e) const { cb.chat_cat_xml(id, e.xml.c_str()); }
	void operator()(const File &e) const
	{
		cb.got_file(id, e.me.c_str(), e.who.c_str(), e.url.c_str(), e.expires, e.text.c_str(), e.name.c_str(), e.size);
	}
	void operator()(const WebcamImage &e) const
	{
		// The image is binary and may hold zero bytes, so its length goes along with it.
		// e.real_size is passed on as the event has it, separate from that length.
		cb.got_webcam_image(id, e.who.c_str(), reinterpret_cast<const unsigned char *>(e.image.data()),
				    static_cast<unsigned int>(e.image.size()), e.real_size, e.timestamp);
	}
	void operator()(const WebcamViewer &e) const { cb.webcam_viewer(id, e.who.c_str(), e.connect); }
	void operator()(const WebcamClosed &e) const { cb.webcam_closed(id, e.who.c_str(), e.reason); }
	void operator()(const WebcamDataRequest &e) const { cb.webcam_data_request(id, e.send); }
	void operator()(const IconRequest &e) const { cb.got_buddyicon_request(id, e.me.c_str(), e.who.c_str()); }
	void operator()(const Icon &e) const
	{
		cb.got_buddyicon(id, e.me.c_str(), e.who.c_str(), e.url.c_str(), e.checksum);
	}
	void operator()(const IconChecksum &e) const
	{
		cb.got_buddyicon_checksum(id, e.me.c_str(), e.who.c_str(), e.checksum);
	}
	void operator()(const IconUploaded &e) const { cb.buddyicon_uploaded(id, e.url.c_str()); }
	void operator()(const SearchResult &e) const
	{
		BuddyItems l;
		for (const std::string &who : e.ids)
			l.add("", who);
		cb.got_search_result(id, e.found, e.start, e.total, l.list);
	}
};

} // namespace

void Session::deliver(const Event &e)
{
	// A stored message handed again (the server that sent it died before deleting it) was shown already, and
	// so was one stored after it came live (the node that delivered it died before telling the sender).
	// Both memories learn the message either way.
	const Message *m = std::get_if<Message>(&e);
	// An event that is not a message, or a message without the id in question, counts as fresh and
	// leaves that memory untouched. The two lookups are separate statements because joining them
	// with && would skip the second when the first finds a repeat: a message with both ids whose
	// live_id is known is dropped, yet its stored_id is still recorded.
	bool fresh_tag = !m || !m->live_id || copies_->first_live(*m->live_id, m->who, m->text);
	bool fresh_row = !m || !m->stored_id || copies_->first(*m->stored_id, m->time, m->who, m->text);
	if (!fresh_tag || !fresh_row)
		return;
	// The table is looked up for each event, so one installed between two events is used from the
	// next one on. Deliver carries its own id and descriptor and does not reach back into the
	// session while a callback runs.
	std::visit(Deliver{callbacks(), id_, fd_}, e);
}

} // namespace ymsg
