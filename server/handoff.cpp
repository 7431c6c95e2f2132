/*
 * Moves an open socket, with its unread input and unsent output, from one process to another over
 * Unix sockets. The sender's give finds or makes a link and sends a single packet; the receiver's
 * accept admits the link and take unpacks packets from it until none is left. Links are kept per
 * target node and reused, and one that has ended is replaced once within the same call. Failures
 * inside the sending helpers reach give through errno, so nothing may disturb it in between.
 */
#include "handoff.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "log.h"

namespace ymsgd {

namespace {

constexpr char kMagic[4] = {'Y', 'M', 'H', '1'};

// Sent as raw memory in host byte order, which suits two processes on the same machine.
struct Header {
	char magic[4];
	uint32_t input, output;
};

// The node's name in the abstract namespace: nothing on disk to plant or to leave behind.
socklen_t address_of(std::string_view node, sockaddr_un &a)
{
	std::string name = "ymsgd-node/" + std::string(node);
	memset(&a, 0, sizeof a);
	a.sun_family = AF_UNIX;
	// The leading zero byte marks an abstract name, and the returned length counts only the bytes
	// used, since trailing zeros would be part of the name. Node "a" gives 12 name bytes, so the
	// length is the path's offset plus 13.
	size_t n = std::min(name.size(), sizeof a.sun_path - 1);
	memcpy(a.sun_path + 1, name.data(), n);
	return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int connect_to(std::string_view node)
{
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -1;
	sockaddr_un a;
	socklen_t len = address_of(node, a);
	// A Unix connect is done at once, or refused (nobody listens, its backlog is full).
	if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
		::close(s);
		return -1;
	}
	return s;
}

bool send_one(int link, int fd, std::string_view input, std::string_view output)
{
	Header h{};
	memcpy(h.magic, kMagic, sizeof h.magic);
	h.input = static_cast<uint32_t>(input.size());
	h.output = static_cast<uint32_t>(output.size());
	iovec iov[3] = {{&h, sizeof h},
			{const_cast<char *>(input.data()), input.size()},
			{const_cast<char *>(output.data()), output.size()}};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr m{};
	m.msg_iov = iov;
	m.msg_iovlen = 3;
	// The control buffer must be attached before CMSG_FIRSTHDR, which looks at its length.
	m.msg_control = control;
	m.msg_controllen = sizeof control;
	cmsghdr *cm = CMSG_FIRSTHDR(&m);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(cm), &fd, sizeof fd);
	ssize_t n;
	do
		n = sendmsg(link, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
	while (n < 0 && errno == EINTR);
	// A sequenced packet goes out whole or not at all, so failure here means -1 with errno set.
	return n == static_cast<ssize_t>(sizeof h + input.size() + output.size());
}

void close_all(const std::vector<int> &fds)
{
	for (int fd : fds)
		::close(fd);
}

} // namespace

Handoff::~Handoff()
{
	if (fd_ >= 0)
		::close(fd_);
	for (auto &[node, link] : links_)
		::close(link);
}

bool Handoff::open(std::string_view node)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_un a;
	socklen_t len = address_of(node, a);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, SOMAXCONN) != 0) {
		// close may overwrite errno, which the caller reads for the reason.
		int e = errno;
		::close(fd);
		errno = e;
		return false;
	}
	if (fd_ >= 0)
		::close(fd_);
	fd_ = fd;
	return true;
}

bool Handoff::give(std::string_view node, int fd, std::string_view input, std::string_view output)
{
	if (input.size() + output.size() > kMaxPending)
		return false;
	auto it = links_.find(node);
	if (it != links_.end()) {
		if (send_one(it->second, fd, input, output))
			return true;
		// Read before the close below can change errno. A full link is kept for the next login.
		bool full = errno == EAGAIN || errno == EWOULDBLOCK;
		if (full)
			return false; // that node is behind: this login stays here
		// The link ended (that node stopped or restarted): one fresh try.
		::close(it->second);
		links_.erase(it);
	}
	int link = connect_to(node);
	if (link < 0)
		return false;
	// Stored before the first send, so the link is kept and closed by the destructor even when
	// that send fails.
	links_.emplace(std::string(node), link);
	return send_one(link, fd, input, output);
}

int Handoff::accept()
{
	for (;;) {
		int s = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (s < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return -1;
		}
		ucred who{};
		socklen_t len = sizeof who;
		// The kernel tells who connected, which the connecting process cannot forge.
		if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &who, &len) == 0 && who.uid == geteuid())
			return s;
		log_at(LogLevel::warn, "handoff: refused a link from pid %d, not of this user", who.pid);
		::close(s);
	}
}

Handoff::Read Handoff::take(int link, Taken &out)
{
	// The largest packet give sends, header included, fits: 12 + 32768 bytes.
	std::vector<char> buf(sizeof(Header) + kMaxPending + 1);
	for (;;) {
		// Room for more than the one expected descriptor, so that a packet with two arrives
		// complete and both can be closed.
		alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
		iovec iov{buf.data(), buf.size()};
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof control;
		ssize_t n = recvmsg(link, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno == EAGAIN || errno == EWOULDBLOCK ? Read::none : Read::ended;
		}
		std::vector<int> fds;
		for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
			if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
				for (size_t i = 0; i < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
					int fd;
					memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
					fds.push_back(fd);
				}
		// An empty read without descriptors is how the end of the link shows.
		if (n == 0 && fds.empty())
			return Read::ended;
		// Stays zeroed when the packet is too short; the checks below test the length before
		// trusting the fields.
		Header h{};
		if (static_cast<size_t>(n) >= sizeof h)
			memcpy(&h, buf.data(), sizeof h);
		const char *why = nullptr;
		int type = 0;
		socklen_t type_len = sizeof type;
		if (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
			why = "too long";
		else if (static_cast<size_t>(n) < sizeof h || memcmp(h.magic, kMagic, sizeof kMagic) != 0 ||
			 static_cast<size_t>(n) != sizeof h + size_t{h.input} + size_t{h.output})
			why = "malformed";
		else if (fds.size() != 1 || getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
			 type != SOCK_STREAM)
			why = "not one stream socket";
		// Received descriptors are already open in this process, so a dropped packet would leak
		// them unless they are closed.
		if (why) {
			log_at(LogLevel::warn, "handoff: dropped a packet: %s", why);
			close_all(fds);
			continue;
		}
		// From here the caller owns the descriptor.
		out.fd = fds[0];
		out.input.assign(buf.data() + sizeof h, h.input);
		out.output.assign(buf.data() + sizeof h + h.input, h.output);
		return Read::taken;
	}
}

} // namespace ymsgd
