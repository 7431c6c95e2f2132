// The buddy model: buddy records in server order, and the rings of numbered groups and members.
#pragma once

#include <cstddef>
#include <string_view>

#include <yahoo_list.h>

// One entry of the server's list; a buddy standing in two groups has two records.
typedef struct yahoo_account_rec {
	char yahoo_id[255]; // cut to 254 characters
	char name[255];	    // always empty: nothing fills it
	int status;	    // enum yahoo_status
	int away;
	char *msg; // owned; null when no presence change carried one
	char group[255];
} yahoo_account;

// A member node in its group's ring; the record belongs to `buddies`.
typedef struct yahoo_account_node {
	unsigned int id; // number within the group, from 1
	yahoo_account *ya;
	struct yahoo_account_node *next;
	struct yahoo_account_node *prev;
} yahoo_account_list;

typedef struct ygroup_node {
	unsigned int id; // group number, from 1
	char name[256];
	yahoo_account_list *ya_list; // member 1, the head of the member ring; never null
	struct ygroup_node *next;
	struct ygroup_node *prev;
	bool empty;
} YGroupList;

// Items' data are yahoo_account records, in server order. Owned here, replaced whole by the
// buddy-list update.
extern YList *buddies;
// The list under construction during an update; null otherwise.
extern YList *tmpbuddies;
// Group 1, the head of the group ring; null while there are no groups.
extern YGroupList *buddygroups;

// Builds the rings from `buddies`; requires that none exist.
void mk_glist();
// Releases every group and member node (never the records); nothing without rings.
void free_glist();
// The record of the first member, in head-then-descending order over groups and members, whose
// id equals `id` exactly; null when none or without rings.
yahoo_account *search_glist(const char *id);
// The first record in `buddies` (server order) whose id equals `id` exactly, or null. Indexed;
// valid from mk_glist to the next free_glist.
yahoo_account *find_buddy(const char *id);

// The two walks. Both rings (groups, and the members of one group) link alike: the head is number 1,
// `prev` leads to the node made next (numbered order 1, 2, ..., last), `next` leads from the head to
// the last node and from there downwards (head-then-descending order 1, last, last-1, ..., 2).
//
//   for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
//       for (yahoo_account_list *b = g->ya_list; b; b = numbered_next(g->ya_list, b)) ...
//
//   for (yahoo_account_list *b = g->ya_list; b; b = descending_next(g->ya_list, b)) ...
//
// Each returns null when the walk is back at the head.
template <class Node> Node *numbered_next(Node *head, Node *n)
{
	return n->prev == head ? nullptr : n->prev;
}
template <class Node> Node *descending_next(Node *head, Node *n)
{
	return n->next == head ? nullptr : n->next;
}

// The questions the views ask, so that no other file walks the rings. Numbers are the rings' own.

// The group numbered `number`, or null when there is none.
YGroupList *group_numbered(unsigned number);
// The member of `g` numbered `number`, or null when there is none.
yahoo_account_list *member_numbered(const YGroupList &g, unsigned number);
// The group of the first member, in numbered order, whose id equals `id` exactly; null when none.
YGroupList *group_of(const char *id);

// The ids that begin with `prefix`, letter case aside, over every member in numbered order: an id
// standing in two groups counts twice. `last` is the last one met, null when there is none.
struct prefix_matches {
	size_t count;
	const char *last;
};
prefix_matches ids_with_prefix(std::string_view prefix);

// Every group in numbered order; nothing without rings.
template <class Visit> void for_each_group(Visit &&visit)
{
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
		visit(*g);
}

enum class member_order { numbered, descending };
// Every member of `g`, in the order asked for: the views number them, the broadcast sends
// head-then-descending.
template <class Visit> void for_each_member(const YGroupList &g, Visit &&visit, member_order order = member_order::numbered)
{
	yahoo_account_list *const head = g.ya_list;
	for (yahoo_account_list *b = head; b;
	     b = order == member_order::numbered ? numbered_next(head, b) : descending_next(head, b))
		visit(*b);
}
