// Conversation logs: file names, the line format read back, appending with rotation and refusals.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convlog.h"
#include "util.h"

namespace {
namespace fs = std::filesystem;

// Letters are folded to lower case, and a slash, percent sign, blank, control byte or byte beyond
// ASCII becomes "%" with two hex digits. A dot is escaped only at the front: ".." gives "%2e."
// plus ".log". An empty id gives an empty name, not ".log".
TEST(ConvlogName, FoldsCaseAndEscapesWhatCouldLeaveOrHideTheDirectory)
{
	EXPECT_EQ(log_file_name("Bob_Smith-2"), "bob_smith-2.log");
	EXPECT_EQ(log_file_name("a.b"), "a.b.log");
	EXPECT_EQ(log_file_name(".."), "%2e..log");
	EXPECT_EQ(log_file_name("../etc/passwd"), "%2e.%2fetc%2fpasswd.log");
	EXPECT_EQ(log_file_name("50%"), "50%25.log");
	EXPECT_EQ(log_file_name("a b\n"), "a%20b%0a.log");
	EXPECT_EQ(log_file_name("\xc3\xa9"), "%c3%a9.log");
	EXPECT_EQ(log_file_name(""), "");
}

TEST(ConvlogName, DistinctIdsNeverShareAFile)
{
	// Ids that differ beyond ASCII case, including those that look like another's escape.
	const char *ids[] = {"a%2f", "a/", "a%252f", "A/", ".a", "%2ea", "a.", "a.log", "a.log.1", "a_", "a-"};
	std::set<std::string> names;
	std::set<std::string> folded;
	for (const char *id : ids) {
		// Ids that fold to the same text may share a file, so only the first of them is tried:
		// "A/" is skipped after "a/". Escaping the percent sign keeps the others apart, since "a/"
		// becomes "a%2f.log" while "a%2f" becomes "a%252f.log".
		std::string f;
		for (const char *c = id; *c; ++c)
			f.push_back(id_fold(*c));
		if (folded.insert(f).second) {
			EXPECT_TRUE(names.insert(log_file_name(id)).second) << id;
		}
	}
	for (const std::string &n : names) {
		// A slash would lead into another directory, and a leading dot would hide the file.
		EXPECT_EQ(n.find('/'), std::string::npos) << n;
		EXPECT_NE(n.front(), '.') << n;
	}
}

class ConvlogLine : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *tz = std::getenv("TZ");
		old_tz = tz ? tz : "";
		had_tz = tz != nullptr;
		// POSIX writes the offset with its sign reversed, so "XYZ-5:30" is five and a half hours
		// ahead of UTC. A fixed zone makes the expected times independent of the machine, and the
		// UTF-8 locale decides which characters count as printable.
		setenv("TZ", "XYZ-5:30", 1);
		tzset();
		std::setlocale(LC_CTYPE, "C.UTF-8");
	}
	void TearDown() override
	{
		if (had_tz)
			setenv("TZ", old_tz.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
		std::setlocale(LC_CTYPE, "C");
	}
	std::string old_tz;
	// Tells an unset TZ from an empty one, so that TearDown can restore either.
	bool had_tz = false;
};

TEST_F(ConvlogLine, LocalTimeWithOffsetDirectionAndText)
{
	// Second 86400 is midnight UTC on 2 January, which is 05:30 in this zone. Three hours behind
	// UTC, the same second falls on the evening before, at 21:00.
	EXPECT_EQ(log_line({86400, log_direction::sent, "hi"}), "1970-01-02T05:30:00+05:30 > hi\n");
	setenv("TZ", "XYZ+3", 1);
	tzset();
	EXPECT_EQ(log_line({86400, log_direction::offline, ""}), "1970-01-01T21:00:00-03:00 * \n");
}

TEST_F(ConvlogLine, HostileTextStaysOneLineAndReadsBackTheSame)
{
	// Line breaks, terminal sequences, backslashes that look like escapes, a C1 control, a bidi
	// override and invalid UTF-8 must all survive the round trip. The literal is split after
	// "\x9b" because the digits of "31m" would otherwise be read as part of the hex escape.
	const std::string texts[] = {
		"two\nlines\r\nand\ta tab",
		"\x1b]0;title\x07\x1b[2J erase",
		"a \\n that is no newline \\\\ and \\x41",
		"\xc2\x9b"
		"31m C1 and \xe2\x80\xae bidi, \xff\xfe no UTF-8, \x7f",
		"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
	};
	for (const std::string &text : texts) {
		std::string line = log_line({1000000, log_direction::received, text});
		ASSERT_EQ(line.back(), '\n');
		std::string body = line.substr(0, line.size() - 1);
		// Unsigned, so that bytes from 0x80 up do not turn negative and fail the comparison.
		for (unsigned char c : body)
			EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "control byte " << int(c) << " in " << body;
		EXPECT_EQ(body.find("\xc2\x9b"), std::string::npos);
		EXPECT_EQ(body.find("\xe2\x80\xae"), std::string::npos);
		log_entry back;
		ASSERT_TRUE(parse_log_line(body, back)) << body;
		EXPECT_EQ(back.text, text);
		EXPECT_EQ(back.when, 1000000);
		EXPECT_EQ(back.direction, log_direction::received);
	}
	// Printable text beyond ASCII is kept as it is, to be read with any pager.
	EXPECT_NE(log_line({0, log_direction::sent, "caf\xc3\xa9"}).find("caf\xc3\xa9"), std::string::npos);
}

TEST_F(ConvlogLine, WhatIsNoLogLineIsNotReadBack)
{
	log_entry e;
	// Each line breaks one rule: an unknown direction sign, a missing offset sign or blank, a
	// month 13, a backslash with nothing after it, an unknown or short escape, and an escaped NUL.
	const char *bad[] = {
		"",
		"garbage",
		"1970-01-02T05:30:00+05:30 ? text",
		"1970-01-02T05:30:00 05:30 < text",
		"1970-01-02T05:30:00+05:30< text",
		"1970-13-02T05:30:00+05:30 < text",
		"1970-01-02T05:30:00+05:30 < dangling \\",
		"1970-01-02T05:30:00+05:30 < \\q",
		"1970-01-02T05:30:00+05:30 < \\x4",
		"1970-01-02T05:30:00+05:30 < \\x00 a NUL",
	};
	for (const char *line : bad)
		EXPECT_FALSE(parse_log_line(line, e)) << line;
	// An empty text is valid as long as the blank after the direction sign is there.
	ASSERT_TRUE(parse_log_line("1970-01-02T05:30:00+05:30 ! ", e));
	EXPECT_EQ(e.text, "");
	EXPECT_EQ(e.direction, log_direction::undelivered);
}

// A directory of the test's own, opened as the program opens its logs directory.
class ConvlogDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/convlog_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// append_log and read_last_messages take this descriptor and a bare file name, so it has
		// to stay open for the whole test.
		fd = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		close(fd);
		fs::remove_all(dir);
	}
	std::string read(const std::string &name)
	{
		std::ifstream in(dir / name, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}
	// Writes with a fixed time of 0, so lines differ in length only by their text, which the
	// rotation test counts on.
	log_result append(const std::string &name, const std::string &text, off_t rotate_at = kLogRotateAt)
	{
		return append_log(fd, name, log_line({0, log_direction::sent, text}), rotate_at);
	}
	fs::path dir;
	int fd = -1;
};

TEST_F(ConvlogDir, NewFileIsPrivateAndLinesAppend)
{
	ASSERT_EQ(append("bob.log", "one"), log_result::written);
	ASSERT_EQ(append("bob.log", "two"), log_result::written);
	struct stat sb;
	ASSERT_EQ(stat((dir / "bob.log").c_str(), &sb), 0);
	// The mask takes in the set-id and sticky bits too, so the mode must be exactly 0600.
	EXPECT_EQ(sb.st_mode & 07777, 0600u);
	auto last = read_last_messages(fd, "bob.log", 5);
	ASSERT_EQ(last.size(), 2u);
	EXPECT_EQ(last[0].text, "one");
	EXPECT_EQ(last[1].text, "two");
}

TEST_F(ConvlogDir, OverTheLimitTheNextMessageMovesTheLogAsideOnce)
{
	std::ofstream(dir / "bob.log.1") << "an older generation\n";
	// The length is needed for the filler: 100 minus this line minus one, plus a newline, so that
	// appending "first" brings the file to exactly 100 bytes.
	std::string first = log_line({0, log_direction::sent, "first"});
	// At the limit nothing moves; one line past it, the next message starts a new file.
	std::ofstream(dir / "bob.log") << std::string(100 - first.size() - 1, 'x') << '\n';
	ASSERT_EQ(append("bob.log", "first", 100), log_result::written);
	EXPECT_EQ(read("bob.log").size(), 100u);
	// The size is checked before writing. At exactly 100 the line is still added and takes the
	// file past the limit; "third" then finds it too big and moves it aside.
	ASSERT_EQ(append("bob.log", "second", 100), log_result::written);
	EXPECT_EQ(read("bob.log").size(), 100u + log_line({0, log_direction::sent, "second"}).size());
	ASSERT_EQ(append("bob.log", "third", 100), log_result::written);
	EXPECT_EQ(read("bob.log"), log_line({0, log_direction::sent, "third"}));
	// The moved file replaces the older generation instead of pushing it on to a ".2".
	EXPECT_TRUE(read("bob.log.1").ends_with(log_line({0, log_direction::sent, "second"})));
	EXPECT_FALSE(fs::exists(dir / "bob.log.2"));
	// The history reaches into the moved file for what the new one does not hold yet.
	auto last = read_last_messages(fd, "bob.log", 3);
	ASSERT_EQ(last.size(), 3u);
	EXPECT_EQ(last[0].text, "first");
	EXPECT_EQ(last[2].text, "third");
}

TEST_F(ConvlogDir, LinksFifosAndDirectoriesAreRefusedAndLeftAlone)
{
	// The symbolic link and the hard link both lead to this file, so its content shows whether
	// either was written through.
	std::ofstream(dir / "target") << "keep\n";
	fs::create_symlink(dir / "target", dir / "link.log");
	ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
	fs::create_directory(dir / "sub.log");
	fs::create_hard_link(dir / "target", dir / "hard.log");
	for (const char *name : {"link.log", "fifo.log", "sub.log", "hard.log"}) {
		EXPECT_EQ(append(name, "x"), log_result::refused) << name;
		EXPECT_TRUE(read_last_messages(fd, name, 5).empty()) << name;
	}
	EXPECT_EQ(read("target"), "keep\n");
}

TEST_F(ConvlogDir, LastMessagesSkipNotesAndForeignLinesAndKeepTheNewest)
{
	std::string text;
	// The messages are numbered 0 to 299, and those divisible by 3 are received.
	for (int i = 0; i < 300; ++i)
		text += log_line({i, i % 3 == 0 ? log_direction::received : log_direction::sent, std::to_string(i)});
	text += "not a log line\n";
	text += log_line({300, log_direction::undelivered, "no such user"});
	// A big file, so the tail is read in more than one piece.
	std::ofstream(dir / "bob.log") << std::string(200000, '#') << '\n' << text;
	auto last = read_last_messages(fd, "bob.log", 255);
	ASSERT_EQ(last.size(), 255u);
	// The newest 255 of 300 start at number 45, which is divisible by 3 and so received. The
	// undelivered note and the foreign line at the end must not use up places in the count.
	EXPECT_EQ(last.front().text, "45");
	EXPECT_EQ(last.back().text, "299");
	EXPECT_EQ(last.front().direction, log_direction::received);
	EXPECT_EQ(last.back().when, 299);
}

} // namespace
