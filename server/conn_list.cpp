// The loop's lists of connections in arrival order.
#include "conn_list.h"

namespace ymsgd {

void ConnList::push_back(Conn *c)
{
	Hook &h = hook(c);
	if (h.linked)
		remove(c);
	h.prev = tail_;
	h.next = nullptr;
	h.linked = true;
	if (tail_)
		hook(tail_).next = c;
	else
		head_ = c;
	tail_ = c;
}

void ConnList::remove(Conn *c)
{
	Hook &h = hook(c);
	if (!h.linked)
		return;
	if (h.prev)
		hook(h.prev).next = h.next;
	else
		head_ = h.next;
	if (h.next)
		hook(h.next).prev = h.prev;
	else
		tail_ = h.prev;
	h = Hook{};
}

} // namespace ymsgd
