// A connection's output as counted, the socket's queue included.
#include "link_output.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace ymsgd {

void sent(Link &l, size_t n)
{
	l.written += n;
	l.out.erase(0, n);
}

size_t held(const Link &l)
{
	uint64_t exempt = l.exempt_to > l.written ? l.exempt_to - l.written : 0;
	return l.out.size() > exempt ? l.out.size() - static_cast<size_t>(exempt) : 0;
}

size_t room(const Link &l, size_t cap)
{
	size_t h = held(l);
	return h >= cap ? 0 : cap - h;
}

uint64_t acked(const Link &l)
{
	int unacked = 0; // in the socket: unsent or sent and not acknowledged
	if (ioctl(l.fd, SIOCOUTQ, &unacked) != 0 || unacked < 0)
		return 0;
	return l.written - std::min<uint64_t>(l.written, static_cast<uint64_t>(unacked));
}

} // namespace ymsgd
