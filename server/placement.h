// Where a login goes among the nodes of one machine: to the node that holds most of the user's buddies online, so
// that what they say to each other stays within one node, unless that node holds more than its share of the
// sessions already. A greedy placement weighed by load: each node scores its buddies times the room it has left.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ymsgd {

struct NodeShare {
	std::string_view node;
	size_t buddies = 0;  // of the user's, online there
	size_t sessions = 0; // all it holds
};

// The node the login is best served on; here (which nodes may lack) unless another scores more.
std::string_view place_login(std::string_view here, std::span<const NodeShare> nodes);

} // namespace ymsgd
