// Connections handed between the nodes of one machine before they log in. Each node listens on a Unix
// sequenced-packet socket named after it in the abstract namespace; a node that hands one over keeps a link to
// that node, and each packet on it carries one connection's descriptor (SCM_RIGHTS) with what was read and written
// on it so far. A node on another machine is simply not found there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "id_map.h"

namespace ymsgd {

class Handoff {
public:
	// What one packet may carry besides its header; a connection with more pending stays where it is.
	static constexpr size_t kMaxPending = 32 * 1024;

	struct Taken {
		int fd = -1;
		std::string input, output;
	};

	Handoff() = default;
	Handoff(const Handoff &) = delete;
	Handoff &operator=(const Handoff &) = delete;
	~Handoff();

	// Listens under the node's name (in place of any name before); false (with errno) when it cannot.
	bool open(std::string_view node);
	int fd() const { return fd_; }

	// Sends fd to the node with what its connection has pending; false when that node is not on this machine,
	// cannot take it now, or the pending bytes are too many. The caller still owns fd either way.
	bool give(std::string_view node, int fd, std::string_view input, std::string_view output);

	// The next link from another node, accepted; -1 when none waits. One from another user is refused.
	int accept();
	enum class Read { taken, none, ended };
	// The next connection handed over on a link. none: nothing more now; ended: the other node closed the link
	// (close it). A packet that is not one (a bad header, not exactly one stream socket) is dropped with its
	// descriptors and a warning, and the next one is read.
	static Read take(int link, Taken &out);

private:
	int fd_ = -1;
	IdMap<int> links_; // to the nodes handed to
};

} // namespace ymsgd
