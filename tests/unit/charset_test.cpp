// y_str_to_utf8 / y_utf8_to_str in UTF-8, ASCII and Latin-1 locales, and the codeset converters.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include "charset.h"
#include "yahoo2.h"

// Runs strings through two converters that follow the current locale and two that are told a
// codeset by name, and compares the resulting bytes. Small helpers turn the C-style results into
// std::string values and free them. The locale belongs to the whole process, so tests that choose
// one use the fixture, whose teardown puts "C" back; the codeset tests need no locale. The last
// test builds its own locale on disk and skips when that does not work.
extern char **environ;

namespace {

// Takes ownership of the result and copies it before the free. A null result is recorded as a
// failure but gives an empty string, so the test goes on instead of crashing.
std::string take(char *p)
{
	EXPECT_NE(p, nullptr);
	std::string s = p ? p : "";
	std::free(p);
	return s;
}

std::string to_str(const char *in) { return take(y_utf8_to_str(in)); }
std::string to_utf8(const char *in) { return take(y_str_to_utf8(in)); }

// Steps over one sequence at a time. Length 0 means no well-formed sequence starts here, and
// returning then also keeps the loop from standing still on remove_prefix(0). Empty text is valid.
bool valid_utf8(std::string_view s)
{
	while (!s.empty()) {
		size_t n = ymsg::utf8_sequence_length(s);
		if (n == 0)
			return false;
		s.remove_prefix(n);
	}
	return true;
}

class Charset : public ::testing::Test {
protected:
	void TearDown() override { std::setlocale(LC_ALL, "C"); }
	bool use(const char *name) { return std::setlocale(LC_ALL, name) != nullptr; }
};

TEST_F(Charset, NullGivesNull)
{
	EXPECT_EQ(y_str_to_utf8(nullptr), nullptr);
	EXPECT_EQ(y_utf8_to_str(nullptr), nullptr);
}

struct Bytes {
	const char *what;
	const char *in;
	const char *out;
};

// In a UTF-8 locale well-formed text is copied, and every ill-formed byte becomes '?'.
const Bytes kUtf8Locale[] = {
	{"ascii", "hello, world", "hello, world"},
	{"two, three and four byte forms", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
	{"empty", "", ""},
	{"stray continuation byte", "a\x80z", "a?z"},
	{"byte never in UTF-8", "a\xff\xfez", "a??z"},
	{"overlong slash", "\xc0\xaf", "??"},
	{"overlong three-byte form", "\xe0\x80\xaf", "???"},
	{"surrogate half", "\xed\xa0\x80", "???"},
	{"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
	{"sequence cut off at the end", "ok\xe2\x82", "ok??"},
	{"lead byte followed by ascii", "\xc3" "A", "?A"},
};

TEST_F(Charset, Utf8LocaleCopiesAndReplacesIllFormedBytes)
{
	// An ASSERT, since without this locale every row below would be compared under the wrong
	// codeset.
	ASSERT_TRUE(use("C.UTF-8"));
	for (const Bytes &c : kUtf8Locale) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(to_str(c.in), c.out);
		EXPECT_EQ(to_utf8(c.in), c.out);
		EXPECT_TRUE(valid_utf8(to_str(c.in)));
	}
}

TEST_F(Charset, AsciiLocaleReplacesEachCharacterOnce)
{
	ASSERT_TRUE(use("C"));
	// Here the count follows characters: the two bytes of é and the three of € give one '?' each,
	// while an ill-formed sequence in the table above gives one per byte.
	EXPECT_EQ(to_str("caf\xc3\xa9 \xe2\x82\xac!"), "caf? ?!");
	EXPECT_EQ(to_str("a\xffz"), "a?z");
	EXPECT_EQ(to_utf8("caf\xe9"), "caf?");
	EXPECT_EQ(to_utf8("plain"), "plain");
}

TEST(CharsetCodeset, Latin1BothWays)
{
	const Bytes from_utf8[] = {
		{"latin-1 letters", "caf\xc3\xa9 \xc3\xbc", "caf\xe9 \xfc"},
		{"a character Latin-1 lacks", "5 \xe2\x82\xac", "5 ?"},
		{"ill-formed byte", "a\xff" "b", "a?b"},
		{"cut off at the end", "x\xc3", "x?"},
	};
	for (const Bytes &c : from_utf8) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(ymsg::from_utf8(c.in, "ISO-8859-1"), c.out);
	}
	EXPECT_EQ(ymsg::to_utf8("caf\xe9 \xfc\xff", "ISO-8859-1"), "caf\xc3\xa9 \xc3\xbc\xc3\xbf");
}

// Texts whose converted form passes the converter's 1,024-byte buffer, a character across its
// end at every offset: nothing lost or doubled either way.
TEST(CharsetCodeset, LongTextsConvertWholeBothWays)
{
	struct Codeset {
		const char *name;
		std::string local, utf8; // one character
	};
	const Codeset sets[] = {
		{"ISO-8859-1", "\xe9", "\xc3\xa9"},
		{"EUC-JP", "\xa4\xa2", "\xe3\x81\x82"},
	};
	// The lead shifts which byte meets the buffer's end. With three-byte characters 1,024 is 341 *
	// 3 + 1, so lead 0 leaves one byte free, lead 1 fits exactly and lead 2 leaves two.
	for (const Codeset &cs : sets)
		for (size_t lead = 0; lead < 3; ++lead) {
			SCOPED_TRACE(std::string(cs.name) + " after " + std::to_string(lead) + " ASCII bytes");
			std::string local(lead, 'a'), utf8(lead, 'a');
			for (int i = 0; i < 1500; ++i) {
				local += cs.local;
				utf8 += cs.utf8;
			}
			local += "end";
			utf8 += "end";
			ASSERT_GT(utf8.size(), 1024u);
			EXPECT_EQ(ymsg::to_utf8(local, cs.name), utf8);
			EXPECT_EQ(ymsg::from_utf8(utf8, cs.name), local);
		}
}

TEST(CharsetCodeset, MultibyteSourceWithABadByte)
{
	// EUC-JP: a two-byte kana, then a lead byte with no valid second byte.
	std::string out = ymsg::to_utf8("\xa4\xa2 \x8e", "EUC-JP");
	EXPECT_EQ(out, "\xe3\x81\x82 ?");
}

TEST(CharsetCodeset, UnknownCodesetKeepsAscii)
{
	// With no usable codeset the '?' count follows bytes, so é gives two.
	EXPECT_EQ(ymsg::from_utf8("ok \xc3\xa9", "NO-SUCH-CHARSET"), "ok ??");
	EXPECT_EQ(ymsg::to_utf8("ok \xe9", "NO-SUCH-CHARSET"), "ok ?");
}

// A Latin-1 locale made with localedef in a temporary LOCPATH, when the system allows it.
TEST_F(Charset, Latin1Locale)
{
	namespace fs = std::filesystem;
	char tmpl[] = "/tmp/ymsg-locale-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	fs::path dir(tmpl);
	std::string out = (dir / "en_US.ISO-8859-1").string();
	const char *argv[] = {"localedef", "-i", "en_US", "-f", "ISO-8859-1", out.c_str(), nullptr};
	pid_t pid;
	// Stays -1 if the spawn fails, so the one test for 0 below covers both a failed start and a
	// failed run.
	int status = -1;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	if (posix_spawnp(&pid, "localedef", &fa, nullptr, const_cast<char **>(argv), environ) == 0)
		waitpid(pid, &status, 0);
	posix_spawn_file_actions_destroy(&fa);
	const char *old = std::getenv("LOCPATH");
	// Copied because the setenv below may invalidate what getenv returned; afterwards the old
	// pointer is only tested for null.
	std::string saved = old ? old : "";
	setenv("LOCPATH", dir.c_str(), 1);
	bool ok = status == 0 && use("en_US.ISO-8859-1");
	if (ok) {
		// The checks in this block are EXPECTs: an ASSERT would return at once and leave LOCPATH
		// changed and the directory behind.
		EXPECT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
		EXPECT_EQ(to_str("gr\xc3\xbc\xc3\x9f \xe2\x82\xac"), "gr\xfc\xdf ?");
		EXPECT_EQ(to_utf8("gr\xfc\xdf"), "gr\xc3\xbc\xc3\x9f");
		std::string local(1500, '\xe9'), utf8;
		for (size_t i = 0; i < local.size(); ++i)
			utf8 += "\xc3\xa9";
		EXPECT_EQ(to_utf8(local.c_str()), utf8);
		EXPECT_EQ(to_str(utf8.c_str()), local);
	}
	std::setlocale(LC_ALL, "C");
	if (old)
		setenv("LOCPATH", saved.c_str(), 1);
	else
		unsetenv("LOCPATH");
	fs::remove_all(dir);
	// GTEST_SKIP returns from the test, so it has to follow the clean-up.
	if (!ok)
		GTEST_SKIP() << "no Latin-1 locale could be generated (localedef exit " << status << ")";
}

} // namespace
