// The fields nodes exchange through Redis: any bytes survive them, and nothing malformed is read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cluster_wire.h"

using namespace ymsgd;
using namespace ymsgd::wire;

// Checks the wire format in which each field is its decimal length, a colon and then that many raw
// bytes. Text packed by fields, put_fields or put_fields_open is either read back through a
// FieldReader or compared byte for byte with another way of writing it. Reads move one cursor
// through the packed text, so fields must be asked for in the order they were written.
TEST(ClusterWire, FieldsCarryAnyBytes)
{
	// The explicit length of 8 keeps the bytes after the NUL, where a plain C string would end.
	std::string odd("a:b\n\0c\xc0\x80", 8);
	std::string packed = fields({"", odd, "12:x", "end"});
	FieldReader r(packed);
	std::string_view f;
	for (std::string_view want : {std::string_view(), std::string_view(odd), std::string_view("12:x"),
				      std::string_view("end")}) {
		ASSERT_TRUE(r.next(f));
		EXPECT_EQ(f, want);
	}
	EXPECT_FALSE(r.next(f));
}

TEST(ClusterWire, MalformedFieldsEndTheReading)
{
	// "5:abc" promises more than it holds; 18446744073709551615 is the largest 64-bit value, so
	// adding an offset to it would wrap past a careless bounds check.
	for (const char *bad : {"5:abc", "x:abc", ":abc", "abc", "-1:a", "99999999999999999999999:a",
				"18446744073709551615:a", "3abc"}) {
		FieldReader r(bad);
		std::string_view f;
		EXPECT_FALSE(r.next(f)) << bad;
	}
	struct Case {
		const char *text;
		// 4294967296 is 2^32, one more than a uint32_t holds, and must fail rather than wrap to 0.
		bool ok;
	} numbers[] = {{"2:42", true}, {"0:", false}, {"2:4x", false}, {"3:-42", false}, {"10:4294967296", false}};
	for (const Case &c : numbers) {
		FieldReader r(c.text);
		uint32_t n = 0;
		EXPECT_EQ(r.number(n), c.ok) << c.text;
	}
}

TEST(ClusterWire, ADirectoryValueReadsBackWhole)
{
	std::string value = fields({"node1", "17", "1700000000000", "Bob", "2", "1", "3735928559", "in a meeting"});
	FieldReader r(value);
	DirEntry e;
	uint64_t version = 0;
	ASSERT_TRUE(read_entry(r, e, version));
	EXPECT_EQ(version, 17u);
	EXPECT_EQ(e.node, "node1");
	EXPECT_EQ(e.since, 1700000000000);
	EXPECT_EQ(e.id, "Bob");
	EXPECT_EQ(e.state, 2u);
	EXPECT_TRUE(e.away);
	EXPECT_EQ(e.sid, 3735928559u);
	EXPECT_EQ(e.text, "in a meeting");
	// The last field still claims 12 bytes but only 9 remain, so the whole entry is refused.
	std::string short_value = value.substr(0, value.size() - 3); // the reader holds a view: it must outlive it
	FieldReader cut(short_value);
	EXPECT_FALSE(read_entry(cut, e, version));
}

TEST(ClusterWire, NestedFieldsReadBackAsWritten)
{
	std::string out = "x";
	put_fields(out, {"msg", "", std::string_view("a\0b", 3), std::string(1000, 'z')});
	std::string want = "x";
	put(want, fields({"msg", "", std::string_view("a\0b", 3), std::string(1000, 'z')}));
	EXPECT_EQ(out, want);
}

// A last field written in place, of any length (its prefix one digit or more), reads as if given whole.
TEST(ClusterWire, AFieldMadeInPlaceReadsAsOneGivenWhole)
{
	// Lengths 9 and 10 straddle the step from a one-digit to a two-digit prefix.
	for (size_t tail : {0, 9, 10, 1000}) {
		std::string made = "x", bytes(tail, 'q');
		char *p = put_fields_open(made, {"msg", "bob"}, tail);
		ASSERT_EQ(made.data() + made.size() - tail, p) << tail;
		std::copy(bytes.begin(), bytes.end(), p);
		std::string want = "x";
		put_fields(want, {"msg", "bob", bytes});
		EXPECT_EQ(made, want) << tail;
	}
}
