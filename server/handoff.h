// Connections handed between the nodes of one machine before they log in: a Unix datagram socket per node, named
// after the node in the abstract namespace, carries the descriptor (SCM_RIGHTS) and what was read and written so
// far. A node on another machine is simply not found there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ymsgd {

class Handoff {
public:
	// What one datagram may carry besides its header; a connection with more pending stays where it is.
	static constexpr size_t kMaxPending = 32 * 1024;

	struct Taken {
		int fd = -1;
		std::string input, output;
		int64_t age_ms = 0;
	};

	Handoff() = default;
	Handoff(const Handoff &) = delete;
	Handoff &operator=(const Handoff &) = delete;
	~Handoff() { close(); }

	// Listens under the node's name; false (with errno) when it cannot.
	bool open(std::string_view node);
	// Closes the socket; descriptors still queued in it are closed by the kernel.
	void close();
	int fd() const { return fd_; }

	// Sends fd to the node with what its connection has pending; false when that node is not on this machine,
	// cannot take more now, or the pending bytes are too many. The caller still owns fd either way.
	static bool give(std::string_view node, int fd, std::string_view input, std::string_view output, int64_t age_ms);
	// The next connection handed here by a process of this user. false: none waits. A datagram that is not one
	// (another user's, a bad header, not exactly one stream socket) is dropped with its descriptors and a warning,
	// and the next one is tried.
	bool take(Taken &out);

private:
	int fd_ = -1;
};

} // namespace ymsgd
