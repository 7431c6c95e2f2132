// The sessions' table is sized before the first login, so that no login stops the loop for a rehash.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "core.h"

using namespace ymsgd;

namespace {

struct Idle final : Protocol {
	void packet(Conn &, const ymsg::Packet &) override {}
	void ended(Conn &, const char *) override {}
	void flushed(Conn &) override {}
	void commit() override {}
	bool storing() const override { return false; }
	void sweep(int64_t) override {}
};

} // namespace

TEST(Core, HoldsAsManySessionsAsDescriptorsWithoutARehash)
{
	sigset_t before;
	sigprocmask(SIG_SETMASK, nullptr, &before);
	Idle protocol;
	ServeOptions options;
	Core core(options, protocol);
	core.prepare();
	sigprocmask(SIG_SETMASK, &before, nullptr); // prepare blocks SIGTERM and SIGINT for the loop
	ASSERT_GT(core.loop.max_conns(), 0u);
	const size_t buckets = core.online.bucket_count();
	for (size_t i = 0; i < core.loop.max_conns(); ++i)
		core.online.emplace("id" + std::to_string(i), nullptr);
	EXPECT_EQ(core.online.bucket_count(), buckets);
}
