#include "handoff.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "log.h"

namespace ymsgd {

namespace {

constexpr char kMagic[4] = {'Y', 'M', 'H', '1'};

struct Header {
	char magic[4];
	uint32_t input, output;
	uint32_t unused;
	int64_t age_ms;
};

// The node's name in the abstract namespace: nothing on disk to plant or to leave behind.
socklen_t address_of(std::string_view node, sockaddr_un &a)
{
	static constexpr std::string_view kPrefix = "ymsgd-node/";
	memset(&a, 0, sizeof a);
	a.sun_family = AF_UNIX;
	size_t n = std::min(kPrefix.size() + node.size(), sizeof a.sun_path - 1);
	std::string name = std::string(kPrefix) + std::string(node);
	memcpy(a.sun_path + 1, name.data(), n);
	return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

void close_all(const std::vector<int> &fds)
{
	for (int fd : fds)
		::close(fd);
}

} // namespace

bool Handoff::open(std::string_view node)
{
	close();
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	int one = 1;
	sockaddr_un a;
	socklen_t len = address_of(node, a);
	// The kernel then tells each datagram's sender, which the sender cannot forge.
	if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
	    bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
		int e = errno;
		::close(fd);
		errno = e;
		return false;
	}
	fd_ = fd;
	return true;
}

void Handoff::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

bool Handoff::give(std::string_view node, int fd, std::string_view input, std::string_view output, int64_t age_ms)
{
	if (input.size() + output.size() > kMaxPending)
		return false;
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	Header h{};
	memcpy(h.magic, kMagic, sizeof h.magic);
	h.input = static_cast<uint32_t>(input.size());
	h.output = static_cast<uint32_t>(output.size());
	h.age_ms = age_ms;
	iovec iov[3] = {{&h, sizeof h},
			{const_cast<char *>(input.data()), input.size()},
			{const_cast<char *>(output.data()), output.size()}};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	sockaddr_un a;
	msghdr m{};
	m.msg_name = &a;
	m.msg_namelen = address_of(node, a);
	m.msg_iov = iov;
	m.msg_iovlen = 3;
	m.msg_control = control;
	m.msg_controllen = sizeof control;
	cmsghdr *cm = CMSG_FIRSTHDR(&m);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(cm), &fd, sizeof fd);
	ssize_t n;
	do
		n = sendmsg(s, &m, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	::close(s);
	return n == static_cast<ssize_t>(sizeof h + input.size() + output.size());
}

bool Handoff::take(Taken &out)
{
	std::vector<char> buf(sizeof(Header) + kMaxPending + 1);
	for (;;) {
		alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
		iovec iov{buf.data(), buf.size()};
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof control;
		ssize_t n = recvmsg(fd_, &m, MSG_CMSG_CLOEXEC);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		std::vector<int> fds;
		const ucred *who = nullptr;
		for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
			if (cm->cmsg_level != SOL_SOCKET)
				continue;
			if (cm->cmsg_type == SCM_RIGHTS) {
				size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
				for (size_t i = 0; i < count; ++i) {
					int fd;
					memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
					fds.push_back(fd);
				}
			} else if (cm->cmsg_type == SCM_CREDENTIALS) {
				who = reinterpret_cast<const ucred *>(CMSG_DATA(cm));
			}
		}
		Header h{};
		if (static_cast<size_t>(n) >= sizeof h)
			memcpy(&h, buf.data(), sizeof h);
		const char *why = nullptr;
		int type = 0;
		socklen_t type_len = sizeof type;
		if (!who || who->uid != geteuid())
			why = "not from this user";
		else if (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
			why = "too long";
		else if (static_cast<size_t>(n) < sizeof h || memcmp(h.magic, kMagic, sizeof kMagic) != 0 ||
			 static_cast<size_t>(n) != sizeof h + size_t{h.input} + size_t{h.output})
			why = "malformed";
		else if (fds.size() != 1 || getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
			 type != SOCK_STREAM)
			why = "not one stream socket";
		if (why) {
			log_at(LogLevel::warn, "handoff: dropped a datagram %s (pid %d)", why, who ? who->pid : 0);
			close_all(fds);
			continue;
		}
		out.fd = fds[0];
		out.input.assign(buf.data() + sizeof h, h.input);
		out.output.assign(buf.data() + sizeof h + h.input, h.output);
		out.age_ms = h.age_ms;
		return true;
	}
}

} // namespace ymsgd
