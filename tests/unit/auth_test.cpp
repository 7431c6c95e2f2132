// Y64, password hashes and challenge responses against the published vectors.
#include "auth.h"

#include <gtest/gtest.h>

namespace {

// Checks the login calculations in the order they build on each other: the Y64 encoding, the two
// hashes made from a password, and the two responses made from an id, those hashes and a
// challenge. The responses are run over a table of logins that share one password. Refused input
// comes back as an empty result, so results are asserted before they are dereferenced.
TEST(Auth, Y64PadsWithDashes)
{
	// 128 bits need 22 characters of six bits each, and two dashes fill the text up to 24.
	const unsigned char sixteen[16] = {};
	EXPECT_EQ(ymsg::y64_encode(sixteen, 16), "AAAAAAAAAAAAAAAAAAAAAA--");
	// These bits split into 62, 63, 62, 63, the two values written as '.' and '_'.
	const unsigned char bytes[] = {0xfb, 0xff, 0xbf};
	EXPECT_EQ(ymsg::y64_encode(bytes, 3), "._._");
}

TEST(Auth, PasswordHashesOfTheTestVector)
{
	auto h = ymsg::password_hashes("123456");
	ASSERT_TRUE(h);
	EXPECT_EQ(h->p, "4QrcOUm6Wau.VuBX8g.IPg--");
	EXPECT_EQ(h->c, "JP.rv.tuSWWypzxwBJO_XA--");
}

TEST(Auth, PasswordWithNulIsRefused)
{
	// The explicit length keeps the NUL and the text after it in the view, which would otherwise
	// end at ab.
	EXPECT_FALSE(ymsg::password_hashes(std::string_view("ab\0cd", 5)));
}

struct ResponseCase {
	const char *id;
	const char *challenge;
	const char *resp6;
	const char *resp96;
};

class ChallengeResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(ChallengeResponse, MatchesAcceptedLogin)
{
	const ResponseCase &c = GetParam();
	auto h = ymsg::password_hashes("123456");
	ASSERT_TRUE(h);
	auto r = ymsg::challenge_responses(c.id, *h, c.challenge);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->resp6, c.resp6);
	EXPECT_EQ(r->resp96, c.resp96);
}

// The test vector (order 3), then one accepted login per order 0 to 4.
INSTANTIATE_TEST_SUITE_P(
    EveryOrder, ChallengeResponse,
    testing::Values(ResponseCase{"t1e", "WC1N_zGuT1qvSoVCaLLD7g--", "vBDv6KumvqiYmbFlPH14kg--", "Uxy3II4zcU5n.yRNrPr_.w--"},
		    ResponseCase{"t2e", "CxiI8xaYQZm2yoqexBV9Rw--", "44TCkBMds23jCXKBEkjf5A--", "sy79BuDtnzNqvPbiq_pu7A--"},
		    ResponseCase{"t1l", "fyZmvji4Tp2n7loYdW3_zQ--", "BgU9sXu2qzxqqbvGzUOBxw--", "E6nSegBArn2h30yYxJQwSA--"},
		    ResponseCase{"t1e", "sslcVV9kSVGMxH72btFbkQ--", "1B4R.OZAKsKGQeUzqcgu5Q--", "KIwvHwwJTcHgUkl1fGNXMw--"},
		    ResponseCase{"t1y", "QoSkHSaDTo2BSlzK6d.LoQ--", "dj5hGsWlo5QaS9IkrCI72A--", "UeeCW_GYy5mMJCnidmIUjg--"},
		    ResponseCase{"t2y", "7He_HOH5RCGvsZ2Lysm6ug--", "l_cim8bQq3vNTeETBT4wGg--", "PsA1Ad71Ufc3MhUdYgEXGA--"}));

TEST(Auth, ShortChallengeIsRefused)
{
	auto h = ymsg::password_hashes("123456");
	ASSERT_TRUE(h);
	// The first 15 characters of the test vector's 24-character challenge.
	EXPECT_FALSE(ymsg::challenge_responses("t1e", *h, "WC1N_zGuT1qvSoV"));
}

TEST(Auth, ChallengesAreFreshY64)
{
	std::string a = ymsg::make_challenge(), b = ymsg::make_challenge();
	EXPECT_EQ(a.size(), 24u);
	EXPECT_EQ(a.substr(22), "--");
	EXPECT_NE(a, b);
}

} // namespace
