// Descriptors in the loop other than connections.
#include "watches.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log.h"

namespace ymsgd {

// Ties descriptors to callbacks in a fixed array of slots, whose addresses serve as epoll tags.
// unwatch() only marks a slot released; turn_end() frees it and must run after the current batch
// of events, so that a stale event cannot reach a new owner.
bool Watches::watch(int epfd, int fd, uint32_t events, std::function<void(uint32_t)> fn)
{
	Watch *slot = nullptr;
	for (Watch &w : watches_)
		if (w.use == Watch::Use::used && w.fd == fd)
			slot = &w;
	bool known = slot != nullptr;
	for (Watch &w : watches_)
		if (!slot && w.use == Watch::Use::free)
			slot = &w;
	if (!slot)
		return false;
	epoll_event ev{};
	ev.events = events;
	ev.data.ptr = slot;
	if (epoll_ctl(epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
		log_at(LogLevel::error, "epoll_ctl: %s", strerror(errno));
		return false;
	}
	if (!known) {
		slot->use = Watch::Use::used;
		slot->fd = fd;
		slot->fn = std::move(fn);
	}
	return true;
}

void Watches::unwatch(int epfd, int fd)
{
	for (Watch &w : watches_)
		if (w.use == Watch::Use::used && w.fd == fd) {
			epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
			// The callback stays alive until turn_end(), since it may be the one now running and
			// calling unwatch().
			w.use = Watch::Use::released;
			w.fd = -1;
		}
}

bool Watches::dispatch(void *tag, uint32_t events)
{
	// std::less orders even unrelated pointers, which a plain < does not guarantee.
	std::less<const void *> before;
	if (before(tag, watches_) || !before(tag, watches_ + kWatches))
		return false;
	Watch &w = *static_cast<Watch *>(tag);
	if (w.use == Watch::Use::used)
		w.fn(events);
	return true;
}

void Watches::turn_end()
{
	for (Watch &w : watches_)
		if (w.use == Watch::Use::released) {
			w.fn = nullptr;
			w.use = Watch::Use::free;
		}
}

} // namespace ymsgd
