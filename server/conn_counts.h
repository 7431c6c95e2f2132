// How many connections the loop holds: per address, and in all against the descriptors the process may have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "listen.h"

namespace ymsgd {

class ConnCounts {
public:
	ConnCounts(size_t max_prelogin_per_address, size_t max_per_address)
		: per_address_(max_prelogin_per_address, max_per_address)
	{
	}

	void fd_limit(size_t fds) { fd_limit_ = fds; }
	size_t fd_limit() const { return fd_limit_; }

	// Counts a connection from address; false, counting nothing, when it would pass the address's limits.
	bool admit(const std::string &address);
	// An admitted connection the loop could not take after all.
	void refused(const std::string &address);
	// An admitted connection is in the loop and holds its descriptor.
	void opened();
	void logged_in(const std::string &address);
	// before_login: it closed without having logged in.
	void closed(const std::string &address, bool before_login);
	// From three quarters of the descriptors taken down to half.
	bool short_of_fds() const { return short_of_fds_; }

private:
	void count(int change);

	AddressCounts per_address_;
	size_t conns_ = 0, fd_limit_ = SIZE_MAX;
	bool short_of_fds_ = false;
};

} // namespace ymsgd
