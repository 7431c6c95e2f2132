// The library's sockets: connections, the I/O handler list and dispatch of ready descriptors.
#include "incoming.h"
#include "reconnect.h"
#include "util.h"
#include "vornik.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

YList *connections;

namespace {
int connection_tags;

sockaddr_in address_of(const hostent *he, int index, int port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(static_cast<uint16_t>(port));
	std::memcpy(&sa.sin_addr, he->h_addr_list[index], sizeof sa.sin_addr);
	return sa;
}

const hostent *resolve(const char *host)
{
	const hostent *he = gethostbyname(host);
	// Only IPv4 addresses fit the socket made for them.
	if (!he || he->h_addrtype != AF_INET || he->h_length != static_cast<int>(sizeof(in_addr)) || !he->h_addr_list[0])
		return nullptr;
	return he;
}

// Sockets are kept from the shell escape's bash; their blocking mode is never changed.
int tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

} // namespace

int ext_yahoo_connect(const char *host, int port)
{
	const hostent *he = resolve(host);
	if (!he)
		return -1;
	Fd fd(tcp_socket());
	if (!fd)
		return -1;
	for (int i = 0; he->h_addr_list[i]; ++i) {
		sockaddr_in sa = address_of(he, i, port);
		if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
			return fd.release();
		if (errno != ECONNREFUSED && errno != ETIMEDOUT && errno != ENETUNREACH)
			break;
	}
	return -1;
}

// The library shows errno through strerror, where a resolver code would read as something
// else entirely (HOST_NOT_FOUND is 1, "Operation not permitted"); so it gets the nearest errno.
static int resolver_errno(int code)
{
	switch (code) {
	case HOST_NOT_FOUND:
	case NO_DATA:
		return EHOSTUNREACH;
	case TRY_AGAIN:
		return EAGAIN;
	default:
		return EIO;
	}
}

int ext_yahoo_connect_async(int id, const char *host, int port, yahoo_connect_callback callback, void *data)
{
	const hostent *he = gethostbyname(host);
	if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
		errno = he ? EAFNOSUPPORT : resolver_errno(h_errno);
		return -1;
	}
	Fd fd(tcp_socket());
	if (!fd)
		return -1;
	sockaddr_in sa = address_of(he, 0, port);
	if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
		callback(fd.release(), 0, data);
		return 0;
	}
	if (errno == EINPROGRESS) {
		auto *ccd = static_cast<connect_callback_data *>(alloc_zeroed(sizeof(connect_callback_data)));
		ccd->callback = callback;
		ccd->callback_data = data;
		ccd->id = id;
		ccd->tag = ext_yahoo_add_handler(-1, fd.release(), YAHOO_INPUT_WRITE, ccd);
		return ccd->tag;
	}
	return -1;
}

int ext_yahoo_add_handler(int id, int fd, yahoo_input_condition cond, void *data)
{
	auto *c = static_cast<_conn *>(alloc_zeroed(sizeof(_conn)));
	c->tag = ++connection_tags;
	c->id = id;
	c->fd = fd;
	c->cond = cond;
	c->data = data;
	connections = y_list_prepend(connections, c);
	return c->tag;
}

void ext_yahoo_remove_handler(int, int tag)
{
	for (YList *l = connections; l; l = l->next) {
		auto *c = static_cast<_conn *>(l->data);
		if (c->tag == tag) {
			c->remove = 1;
			break;
		}
	}
}

void yahoo_callback(struct _conn *c, yahoo_input_condition cond)
{
	if (c->id < 0) {
		connect_complete(c->data, c->fd, cond);
		return;
	}
	int ret = 1;
	if (cond & YAHOO_INPUT_READ) {
		ret = yahoo_read_ready(c->id, c->fd, c->data);
		if (ret > 0)
			note_server_traffic();
	}
	if (ret > 0 && (cond & YAHOO_INPUT_WRITE))
		ret = yahoo_write_ready(c->id, c->fd, c->data);

	// When the library has already reported the end of this session (a fatal error or a
	// refused login, which logged out), a second report of the same dead socket says nothing new.
	if (ret <= 0 && (!ylad || ylad->id != c->id))
		return;
	char text[1024];
	if (ret == -1) {
		int err = errno;
		std::snprintf(text, sizeof text, "Yahoo read error (%d): %s", err, std::strerror(err));
		show_notice(text, stdout);
	} else if (ret == 0) {
		show_notice("Yahoo read error: Server closed socket", stdout);
	}
}

void connect_complete(void *data, int source, yahoo_input_condition)
{
	auto *ccd = static_cast<connect_callback_data *>(data);
	ext_yahoo_remove_handler(0, ccd->tag);
	int error = 0;
	socklen_t len = sizeof error;
	// An unreadable status counts as a failure with that call's own error.
	if (getsockopt(source, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
		error = errno ? errno : EIO;
	if (error != 0) {
		close(source);
		source = -1;
	}
	ccd->callback(source, error, ccd->callback_data);
	std::free(ccd);
}
