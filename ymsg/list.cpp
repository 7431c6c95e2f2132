// YList: the libyahoo2 doubly linked list of untyped items.
#include "yahoo_list.h"

#include "memory.h"

#include <cstdlib>

extern "C" {

YList *y_list_append(YList *list, void *data)
{
	auto *n = ymsg::alloc_zeroed<YList>();
	n->data = data;
	if (!list)
		return n;
	YList *last = list;
	while (last->next)
		last = last->next;
	last->next = n;
	n->prev = last;
	return list;
}

YList *y_list_prepend(YList *list, void *data)
{
	auto *n = ymsg::alloc_zeroed<YList>();
	n->data = data;
	n->next = list;
	if (list)
		list->prev = n;
	return n;
}

YList *y_list_remove_link(YList *list, const YList *link)
{
	if (!link)
		return list;
	// Only a member is unlinked: a stray link must not rewire a foreign list.
	YList *n = list;
	while (n && n != link)
		n = n->next;
	if (!n)
		return list;
	if (n->prev)
		n->prev->next = n->next;
	if (n->next)
		n->next->prev = n->prev;
	if (n == list)
		list = n->next;
	n->next = n->prev = nullptr;
	return list;
}

void y_list_free_1(YList *list) { std::free(list); }

void y_list_free(YList *list)
{
	while (list) {
		YList *next = list->next;
		std::free(list);
		list = next;
	}
}

int y_list_length(const YList *list)
{
	int n = 0;
	for (; list; list = list->next)
		++n;
	return n;
}

} // extern "C"
