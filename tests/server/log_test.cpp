// The event log's levels and its counts of what one address causes beyond a few lines a minute.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "log.h"

using namespace ymsgd;

namespace {

// What the log writes to standard error while it lives, read back as text.
class Captured {
public:
	// Swaps the descriptor itself rather than the stdio stream, so direct writes to it are caught
	// too. The flush comes first, or text buffered earlier would land in the capture file.
	Captured()
	{
		fflush(stderr);
		saved_ = dup(STDERR_FILENO);
		file_ = tmpfile();
		dup2(fileno(file_), STDERR_FILENO);
	}
	// Standard error is put back before the file closes. The level is reset because it is shared
	// by the whole process and would otherwise leak into the next test.
	~Captured()
	{
		dup2(saved_, STDERR_FILENO);
		close(saved_);
		fclose(file_);
		set_log_level(LogLevel::info);
	}
	// The log is closed before reading, since the tests expect the counts of held-back lines
	// without waiting a minute. The rewind is needed because the duplicated descriptor shares its
	// offset with file_, which stands at the end after the writes.
	std::string text()
	{
		log_close();
		std::string out;
		rewind(file_);
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
			out.append(buf, n);
		return out;
	}

private:
	int saved_ = -1;
	FILE *file_ = nullptr;
};

// The search resumes one byte after each match, so overlapping matches count as well.
size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

} // namespace

TEST(Log, EachLevelWritesItsLinesAndThoseBeforeIt)
{
	struct Case {
		LogLevel level;
		size_t lines; // of the four below
	};
	// Each level adds one line to those of the level before it; log_line counts as info.
	for (Case c : {Case{LogLevel::error, 1}, Case{LogLevel::warn, 2}, Case{LogLevel::info, 3},
		       Case{LogLevel::debug, 4}}) {
		Captured log;
		set_log_level(c.level);
		log_at(LogLevel::error, "line error");
		log_at(LogLevel::warn, "line warn");
		log_line("line info");
		log_at(LogLevel::debug, "line debug");
		EXPECT_EQ(count(log.text(), "line "), c.lines) << static_cast<int>(c.level);
	}
}

TEST(Log, LevelNames)
{
	LogLevel l = LogLevel::info;
	ASSERT_TRUE(parse_log_level("debug", l));
	EXPECT_EQ(l, LogLevel::debug);
	ASSERT_TRUE(parse_log_level("error", l));
	EXPECT_EQ(l, LogLevel::error);
	// Names match exactly: case, a trailing space or a number in place of the name all fail.
	for (const char *bad : {"", "Info", "verbose", "info ", "3"})
		EXPECT_FALSE(parse_log_level(bad, l)) << bad;
}

TEST(Log, OneAddressGetsAFewLinesAMinuteAndACountOfTheRest)
{
	Captured log;
	for (int i = 0; i < 12345; ++i)
		log_from(LogLevel::info, "192.0.2.1", "flood line %d", i);
	for (int i = 0; i < 3; ++i)
		log_from(LogLevel::info, "192.0.2.2", "quiet line %d", i);
	log_line("unrelated");
	std::string text = log.text();
	EXPECT_EQ(count(text, "flood line"), 100u);
	EXPECT_EQ(count(text, "quiet line"), 3u);
	EXPECT_EQ(count(text, "unrelated"), 1u);
	// 12345 lines less the 100 written leave 12,245, printed with a thousands separator.
	EXPECT_EQ(count(text, "from 192.0.2.1: ... and 12,245 more in the last minute\n"), 1u);
	EXPECT_EQ(count(text, "more in the last minute"), 1u) << "an address within its few lines has no count";
	EXPECT_LT(text.size(), 8000u);
}

TEST(Log, AtDebugNothingIsCounted)
{
	Captured log;
	set_log_level(LogLevel::debug);
	for (int i = 0; i < 500; ++i)
		log_from(LogLevel::info, "192.0.2.1", "flood line %d", i);
	std::string text = log.text();
	EXPECT_EQ(count(text, "flood line"), 500u);
	EXPECT_EQ(count(text, "more in the last minute"), 0u);
}

TEST(Log, MoreAddressesThanItKeepsShareOneCount)
{
	// Every address sends just two lines, far below the 100 allowed to one address, so any line
	// held back here is due to the number of addresses.
	Captured log;
	const int kAddresses = 20000;
	for (int round = 0; round < 2; ++round)
		for (int i = 0; i < kAddresses; ++i)
			log_from(LogLevel::info, "10.0." + std::to_string(i), "line %d", i);
	std::string text = log.text();
	EXPECT_EQ(count(text, "from other addresses: ... and "), 1u);
	// Fewer lines than addresses means that some addresses got none written, not even their first.
	EXPECT_LT(count(text, "line "), static_cast<size_t>(kAddresses));
}
