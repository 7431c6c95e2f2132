#include "placement.h"

namespace ymsgd {

namespace {

// A node may go this far past an even share before it stops drawing buddies.
constexpr double kSlack = 1.25;

} // namespace

std::string_view place_login(std::string_view here, std::span<const NodeShare> nodes)
{
	size_t total = 1, count = 1; // the login itself; here, when nodes lack it
	for (const NodeShare &n : nodes) {
		total += n.sessions;
		if (n.node != here)
			++count;
	}
	double capacity = kSlack * static_cast<double>(total) / static_cast<double>(count) + 1;
	auto score = [&](const NodeShare &n) {
		return static_cast<double>(n.buddies) * (1 - static_cast<double>(n.sessions) / capacity);
	};
	double best = 0;
	std::string_view chosen = here;
	for (const NodeShare &n : nodes)
		if (n.node == here && score(n) >= best)
			best = score(n);
	for (const NodeShare &n : nodes)
		if (n.node != here && score(n) > best) {
			best = score(n);
			chosen = n.node;
		}
	return chosen;
}

} // namespace ymsgd
