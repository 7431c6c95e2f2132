// The buddy model: the rings of numbered groups and members built from the server-order records.
#include "vkgroup.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "util.h"

// Turns the flat server-order list into circular rings of groups and members, then answers id,
// number and prefix questions from them. mk_glist links and numbers the nodes before it fills the
// two hash indexes, because one of them is filled by walking the finished rings. free_glist must
// undo all of this before the next build. The nodes are owned here but the records are borrowed,
// so rings and indexes must go before the records do. search_glist and find_buddy read the
// indexes; the other queries walk the rings.
YList *buddies;
YList *tmpbuddies;
YGroupList *buddygroups;

namespace {

// Hashed and matched as the server matches ids, so any spelling finds the record.
struct id_hash {
	// Ids that compare equal must hash equally, so each byte is folded first. The cast keeps bytes
	// above 127 from sign-extending into the hash where char is signed.
	size_t operator()(std::string_view id) const
	{
		size_t h = 14695981039346656037u;
		for (char c : id)
			h = (h ^ static_cast<unsigned char>(id_fold(c))) * 1099511628211u;
		return h;
	}
};
struct id_equal {
	bool operator()(std::string_view a, std::string_view b) const { return same_id(a, b); }
};
using id_index = std::unordered_map<std::string_view, yahoo_account *, id_hash, id_equal>;
// The keys are views of the records' own ids, so both indexes are cleared with the rings.
id_index ring_first;   // first in head-then-descending order: what search_glist's walk finds
id_index server_first; // first in `buddies`

template <class T> T *make_zeroed() { return static_cast<T *>(alloc_zeroed(sizeof(T))); }

void glist_insert(const char *group)
{
	auto *g = make_zeroed<YGroupList>();
	if (!buddygroups) {
		g->next = g->prev = g;
		buddygroups = g;
	} else {
		// With a single group, newest is the head itself, and the same four links still close the
		// ring.
		YGroupList *newest = buddygroups->next;
		g->prev = buddygroups;
		g->next = newest;
		newest->prev = g;
		buddygroups->next = g;
	}
	copy_cut(g->name, group);
}

void yalist_insert(yahoo_account *ya)
{
	// The search starts at the newest group and tries the head last. When a name recurs, as in A,
	// B, A, the later members therefore join group 3, not group 1, and no new group stays without
	// a member.
	YGroupList *g = buddygroups->next;
	for (;;) {
		if (std::strcmp(g->name, ya->group) == 0)
			break;
		if (g == buddygroups) {
			g = buddygroups->next;
			break;
		}
		g = g->next;
	}
	auto *n = make_zeroed<yahoo_account_list>();
	n->ya = ya;
	yahoo_account_list *first = g->ya_list;
	if (!first) {
		n->next = n->prev = n;
		n->id = 1;
		g->ya_list = n;
		return;
	}
	yahoo_account_list *newest = first->next;
	n->next = newest;
	n->prev = first;
	newest->prev = n;
	n->id = newest->id + 1;
	first->next = n;
}

} // namespace

void mk_glist()
{
	if (!buddies)
		return;
	const yahoo_account *before = nullptr;
	size_t count = 0;
	for (YList *l = buddies; l; l = l->next) {
		auto *ya = static_cast<yahoo_account *>(l->data);
		if (!before || std::strcmp(ya->group, before->group) != 0)
			glist_insert(ya->group);
		yalist_insert(ya);
		before = ya;
		++count;
	}
	unsigned int number = 1;
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g)) {
		g->id = number++;
		g->empty = true;
	}

	server_first.reserve(count);
	for (YList *l = buddies; l; l = l->next) {
		auto *ya = static_cast<yahoo_account *>(l->data);
		// emplace keeps the entry already there, so walk order decides between duplicates: for an
		// id in groups 2 and 3 this index holds group 2's record, while the descending walk below
		// keeps group 3's.
		server_first.emplace(ya->yahoo_id, ya);
	}
	ring_first.reserve(count);
	for (YGroupList *g = buddygroups; g; g = descending_next(buddygroups, g))
		for (yahoo_account_list *b = g->ya_list; b; b = descending_next(g->ya_list, b))
			ring_first.emplace(b->ya->yahoo_id, b->ya);
}

void free_glist()
{
	ring_first.clear();
	server_first.clear();
	if (!buddygroups)
		return;
	YGroupList *const head = buddygroups;
	YGroupList *g = head;
	do {
		YGroupList *next_g = g->next;
		yahoo_account_list *const first = g->ya_list;
		yahoo_account_list *b = first;
		// No null check on first: mk_glist adds a group only together with its first member.
		do {
			yahoo_account_list *next_b = b->next;
			std::free(b);
			b = next_b;
		} while (b != first);
		std::free(g);
		g = next_g;
	} while (g != head);
	buddygroups = nullptr;
}

yahoo_account *search_glist(const char *id)
{
	if (!buddygroups || !id)
		return nullptr;
	auto it = ring_first.find(id);
	return it == ring_first.end() ? nullptr : it->second;
}

yahoo_account *find_buddy(const char *id)
{
	// Tested before the lookup because find turns id into a string_view, which must not be built
	// from null.
	if (!id)
		return nullptr;
	auto it = server_first.find(id);
	return it == server_first.end() ? nullptr : it->second;
}

YGroupList *group_numbered(unsigned number)
{
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
		if (g->id == number)
			return g;
	return nullptr;
}

yahoo_account_list *member_numbered(const YGroupList &g, unsigned number)
{
	for (yahoo_account_list *b = g.ya_list; b; b = numbered_next(g.ya_list, b))
		if (b->id == number)
			return b;
	return nullptr;
}

YGroupList *group_of(const char *id)
{
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
		for (yahoo_account_list *b = g->ya_list; b; b = numbered_next(g->ya_list, b))
			if (same_id(b->ya->yahoo_id, id))
				return g;
	return nullptr;
}

prefix_matches ids_with_prefix(std::string_view prefix)
{
	prefix_matches m{0, nullptr};
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
		for (yahoo_account_list *b = g->ya_list; b; b = numbered_next(g->ya_list, b)) {
			const char *id = b->ya->yahoo_id;
			// substr stops at the end of the id, so one shorter than the prefix is compared whole.
			if (same_id(std::string_view(id).substr(0, prefix.size()), prefix)) {
				++m.count;
				m.last = id;
			}
		}
	return m;
}
