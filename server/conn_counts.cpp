// How many connections the loop holds, and when the descriptors run short.
#include "conn_counts.h"

#include "log.h"

namespace ymsgd {

bool ConnCounts::admit(const std::string &address) { return per_address_.admit(address); }

void ConnCounts::refused(const std::string &address) { per_address_.closed(address, true); }

void ConnCounts::opened() { count(1); }

void ConnCounts::logged_in(const std::string &address) { per_address_.logged_in(address); }

void ConnCounts::closed(const std::string &address, bool before_login)
{
	per_address_.closed(address, before_login);
	count(-1);
}

// Apart, so that a crowd held just at the mark is still cut short.
void ConnCounts::count(int change)
{
	conns_ += static_cast<size_t>(change);
	if (short_of_fds_ == (short_of_fds_ ? conns_ >= fd_limit_ / 2 : conns_ >= fd_limit_ / 4 * 3))
		return;
	short_of_fds_ = !short_of_fds_;
	log_at(LogLevel::warn,
	       short_of_fds_ ? "%zu connections: descriptors run short, the login timeout is cut"
			     : "%zu connections: descriptors suffice again",
	       conns_);
}

} // namespace ymsgd
