// The loop's lists of connections in arrival order, which decide which one times out first.
#pragma once

#include "conn.h"

namespace ymsgd {

// An intrusive list in arrival order: moving to the back is O(1), the front is the oldest.
class ConnList {
public:
	explicit ConnList(Hook Link::*hook) : hook_(hook) {}
	Conn *front() const { return head_; }
	void push_back(Conn *c);
	void remove(Conn *c);

private:
	Hook &hook(Conn *c) const { return c->link.*hook_; }
	Hook Link::*hook_;
	Conn *head_ = nullptr;
	Conn *tail_ = nullptr;
};

} // namespace ymsgd
