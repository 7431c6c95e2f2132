// One asynchronous Redis connection (hiredis) driven by the loop's epoll: commands as argument vectors, replies
// to callbacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "loop.h"

struct redisAsyncContext;
struct redisReply;

namespace ymsgd {

// Where Redis listens: redis://host:port or unix:///path.
struct RedisAddress {
	std::string host; // empty for a Unix socket
	int port = 6379;
	std::string path;
};
// Parses a --cluster URL; false when it is neither form.
bool parse_redis_url(std::string_view url, RedisAddress &out);

class RedisLink {
public:
	// The reply, or null when the connection went before it came.
	using Reply = std::function<void(redisReply *)>;

	explicit RedisLink(Loop &loop) : loop_(loop) {}
	RedisLink(const RedisLink &) = delete;
	RedisLink &operator=(const RedisLink &) = delete;
	~RedisLink() { close(); }

	// Starts connecting; up(true) once connected, up(false, why) when that fails or the connection goes later.
	// False (and nothing called) when it cannot even start.
	bool open(const RedisAddress &a, std::function<void(bool, const char *)> up);
	// Drops the connection; replies still awaited get null. up is not called.
	void close();

	// Sends a command; fn gets its reply (repeated: a subscription's every message), or null once the connection
	// goes. False, fn not called, when there is no connection to send it on.
	bool command(const std::vector<std::string_view> &args, Reply fn, bool repeated = false);

private:
	struct Pending {
		RedisLink *link;
		Reply fn;
		bool repeated;
	};
	static void on_reply(redisAsyncContext *ac, void *reply, void *privdata);
	static void on_connect(const redisAsyncContext *ac, int status);
	static void on_disconnect(const redisAsyncContext *ac, int status);
	static void add_read(void *self);
	static void del_read(void *self);
	static void add_write(void *self);
	static void del_write(void *self);
	static void cleanup(void *self);
	void want(uint32_t bit, bool on);
	void ready(uint32_t events);
	void gone(const char *why);
	void free_context();

	Loop &loop_;
	redisAsyncContext *ac_ = nullptr;
	int fd_ = -1;
	uint32_t events_ = 0;
	int in_hiredis_ = 0;        // hiredis is running: the context must not be freed under it
	bool close_pending_ = false; // asked for meanwhile
	std::function<void(bool, const char *)> up_;
	std::vector<Pending *> repeated_; // subscriptions: theirs until the context goes
};

} // namespace ymsgd
