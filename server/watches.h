// Descriptors in the loop other than connections (the cluster's Redis links, the links between nodes): a few
// slots, whose addresses mark their epoll events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ymsgd {

class Watches {
public:
	// Watches fd on epfd, or changes its events when it is watched; false when no slot is free or epoll refuses.
	bool watch(int epfd, int fd, uint32_t events, std::function<void(uint32_t)> fn);
	void unwatch(int epfd, int fd);
	// Whether tag marks a slot; if so its function, unless let go, gets the events.
	bool dispatch(void *tag, uint32_t events);
	// The turn is over: slots let go during it are free again.
	void turn_end();

private:
	// A slot let go stays unused until the turn ends, as its function may be running.
	struct Watch {
		enum class Use { free, used, released } use = Use::free;
		int fd = -1;
		std::function<void(uint32_t)> fn;
	};
	// Redis's two links, and with --place-by-buddies a listener and a link from each other node of the machine.
	static constexpr size_t kWatches = 128;

	Watch watches_[kWatches];
};

} // namespace ymsgd
