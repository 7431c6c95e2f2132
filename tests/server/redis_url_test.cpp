// What --cluster accepts: a TCP address or a Unix socket, never credentials that would end up in logs.
#include <gtest/gtest.h>

#include "redis_link.h"

using namespace ymsgd;

TEST(RedisUrl, ParsesTheTwoFormsAndRefusesTheRest)
{
	struct Case {
		const char *url;
		bool ok;
		const char *host;
		int port;
		const char *path;
	} cases[] = {
		{"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, ""},
		{"redis://db.example", true, "db.example", 6379, ""},
		{"redis://[::1]:7000/", true, "::1", 7000, ""},
		{"unix:///run/redis/redis.sock", true, "", 0, "/run/redis/redis.sock"},
		{"unix://relative.sock", false, "", 0, ""},
		{"redis://:secret@host:6379", false, "", 0, ""},
		{"redis://user:pw@host", false, "", 0, ""},
		{"redis://host:0", false, "", 0, ""},
		{"redis://host:65536", false, "", 0, ""},
		{"redis://host:", false, "", 0, ""},
		{"redis://", false, "", 0, ""},
		{"rediss://host", false, "", 0, ""},
		{"/tmp/redis.sock", false, "", 0, ""},
		{"", false, "", 0, ""},
	};
	for (const Case &c : cases) {
		RedisAddress a;
		ASSERT_EQ(parse_redis_url(c.url, a), c.ok) << c.url;
		if (!c.ok)
			continue;
		EXPECT_EQ(a.host, c.host) << c.url;
		EXPECT_EQ(a.path, c.path) << c.url;
		if (a.path.empty()) {
			EXPECT_EQ(a.port, c.port) << c.url;
		}
	}
}
