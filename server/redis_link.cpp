// The hiredis adapter: the context's read and write interest as epoll events of the loop.
#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <charconv>

namespace ymsgd {

namespace {
constexpr int kReadsPerTurn = 16;
}

bool parse_redis_url(std::string_view url, RedisAddress &out)
{
	constexpr std::string_view kUnix = "unix://", kTcp = "redis://";
	if (url.substr(0, kUnix.size()) == kUnix) {
		std::string_view path = url.substr(kUnix.size());
		if (path.empty() || path[0] != '/')
			return false;
		out = RedisAddress{{}, 0, std::string(path)};
		return true;
	}
	if (url.substr(0, kTcp.size()) != kTcp)
		return false;
	std::string_view rest = url.substr(kTcp.size());
	if (!rest.empty() && rest.back() == '/')
		rest.remove_suffix(1);
	size_t colon = rest.rfind(':');
	std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
	int port = 6379;
	if (colon != std::string_view::npos) {
		std::string_view digits = rest.substr(colon + 1);
		auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
		if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
		    port > 65535)
			return false;
	}
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);
	if (host.empty() || host.find_first_of("/@") != std::string_view::npos)
		return false; // no credentials in the URL: they would end up in logs and process lists
	out = RedisAddress{std::string(host), port, {}};
	return true;
}

bool RedisLink::open(const RedisAddress &a, std::function<void(bool, const char *)> up)
{
	close();
	redisAsyncContext *ac = a.path.empty() ? redisAsyncConnect(a.host.c_str(), a.port)
					       : redisAsyncConnectUnix(a.path.c_str());
	if (!ac)
		return false;
	if (ac->err) {
		redisAsyncFree(ac);
		return false;
	}
	ac_ = ac;
	ac->data = this;
	fd_ = ac->c.fd;
	events_ = 0;
	close_pending_ = false;
	up_ = std::move(up);
	ac->ev.data = this;
	ac->ev.addRead = add_read;
	ac->ev.delRead = del_read;
	ac->ev.addWrite = add_write;
	ac->ev.delWrite = del_write;
	ac->ev.cleanup = cleanup;
	redisAsyncSetConnectCallback(ac, on_connect);
	redisAsyncSetDisconnectCallback(ac, on_disconnect);
	// The connect completes with the first writable event.
	want(EPOLLOUT, true);
	return ac_ != nullptr;
}

void RedisLink::close()
{
	if (!ac_)
		return;
	if (in_hiredis_) {
		close_pending_ = true;
		return;
	}
	free_context();
}

void RedisLink::free_context()
{
	redisAsyncContext *ac = ac_;
	up_ = nullptr; // a close asked for is no news
	close_pending_ = false;
	++in_hiredis_;
	redisAsyncFree(ac);
	--in_hiredis_;
	ac_ = nullptr;
}

bool RedisLink::command(const std::vector<std::string_view> &args, Reply fn, bool repeated)
{
	if (!ac_ || close_pending_ || (ac_->c.flags & (REDIS_DISCONNECTING | REDIS_FREEING)))
		return false;
	std::vector<const char *> argv;
	std::vector<size_t> lens;
	for (std::string_view a : args) {
		argv.push_back(a.data());
		lens.push_back(a.size());
	}
	auto *p = new Pending{this, std::move(fn), repeated};
	if (redisAsyncCommandArgv(ac_, on_reply, p, static_cast<int>(args.size()), argv.data(), lens.data()) !=
	    REDIS_OK) {
		delete p;
		return false;
	}
	if (repeated)
		repeated_.push_back(p);
	return true;
}

void RedisLink::on_reply(redisAsyncContext *, void *reply, void *privdata)
{
	auto *p = static_cast<Pending *>(privdata);
	if (p->fn)
		p->fn(static_cast<redisReply *>(reply));
	if (!p->repeated)
		delete p;
}

void RedisLink::on_connect(const redisAsyncContext *ac, int status)
{
	auto *self = static_cast<RedisLink *>(ac->data);
	if (status == REDIS_OK) {
		if (self->up_)
			self->up_(true, nullptr);
		return;
	}
	self->gone(ac->errstr[0] ? ac->errstr : "cannot connect");
}

void RedisLink::on_disconnect(const redisAsyncContext *ac, int status)
{
	auto *self = static_cast<RedisLink *>(ac->data);
	self->gone(status == REDIS_OK ? "closed" : ac->errstr[0] ? ac->errstr : "connection lost");
}

// hiredis frees the context itself after this.
void RedisLink::gone(const char *why)
{
	ac_ = nullptr;
	if (auto up = std::move(up_)) {
		up_ = nullptr;
		up(false, why);
	}
}

void RedisLink::cleanup(void *self)
{
	auto *l = static_cast<RedisLink *>(self);
	if (l->fd_ >= 0)
		l->loop_.unwatch(l->fd_);
	l->fd_ = -1;
	l->events_ = 0;
	// Called once hiredis has given the subscriptions their last, null reply.
	for (Pending *p : l->repeated_)
		delete p;
	l->repeated_.clear();
}

void RedisLink::add_read(void *self) { static_cast<RedisLink *>(self)->want(EPOLLIN, true); }
void RedisLink::del_read(void *self) { static_cast<RedisLink *>(self)->want(EPOLLIN, false); }
void RedisLink::add_write(void *self) { static_cast<RedisLink *>(self)->want(EPOLLOUT, true); }
void RedisLink::del_write(void *self) { static_cast<RedisLink *>(self)->want(EPOLLOUT, false); }

void RedisLink::want(uint32_t bit, bool on)
{
	if (fd_ < 0)
		return;
	uint32_t events = on ? events_ | bit : events_ & ~bit;
	if (events == events_)
		return;
	events_ = events;
	loop_.watch(fd_, events_, [this](uint32_t ev) { ready(ev); });
}

void RedisLink::ready(uint32_t events)
{
	++in_hiredis_;
	// An error or hang-up shows as readable, so that hiredis sees the end and reports it. hiredis reads 16 KiB
	// at a time: a busy channel gets a few reads a turn, or Redis would pile up what it has for this node.
	if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
		for (int reads = 0; ac_ && reads < kReadsPerTurn; ++reads) {
			redisAsyncHandleRead(ac_);
			int waiting = 0;
			if (!ac_ || ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0)
				break;
		}
	if (ac_ && (events & EPOLLOUT))
		redisAsyncHandleWrite(ac_);
	--in_hiredis_;
	if (close_pending_) {
		close_pending_ = false;
		if (ac_)
			free_context();
	}
}

} // namespace ymsgd
