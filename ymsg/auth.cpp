// Y64, the stored password hashes and the auth type 0 challenge responses.
#include "auth.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace ymsg {

namespace {

constexpr char kY64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
constexpr char kY64Pad = '-';
// The $1$ prefix selects MD5-crypt. The result goes into PasswordHashes::c, so another salt would
// no longer match hashes already stored.
constexpr char kCryptSalt[] = "$1$_2S43d5f$";
// challenge_responses reads byte 15 and picks positions modulo 16; a shorter challenge would be
// read past its end.
constexpr size_t kMinChallenge = 16;

std::array<unsigned char, 16> md5(std::string_view text)
{
	std::array<unsigned char, 16> digest{};
	unsigned int len = 0;
	EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr);
	return digest;
}

} // namespace

// Packs three bytes into 24 bits and emits four 6-bit characters, with the pad where input bytes
// run out. The single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, and so "_w--".
std::string y64_encode(const unsigned char *data, size_t len)
{
	std::string out;
	out.reserve((len + 2) / 3 * 4);
	for (size_t i = 0; i < len; i += 3) {
		unsigned v = data[i] << 16;
		if (i + 1 < len)
			v |= data[i + 1] << 8;
		if (i + 2 < len)
			v |= data[i + 2];
		out.push_back(kY64[v >> 18 & 63]);
		out.push_back(kY64[v >> 12 & 63]);
		out.push_back(i + 1 < len ? kY64[v >> 6 & 63] : kY64Pad);
		out.push_back(i + 2 < len ? kY64[v & 63] : kY64Pad);
	}
	return out;
}

std::string md5_y64(std::string_view text)
{
	auto digest = md5(text);
	return y64_encode(digest.data(), digest.size());
}

std::optional<PasswordHashes> password_hashes(std::string_view password)
{
	// crypt_r takes a C string, so a password with a NUL in it cannot be hashed faithfully.
	std::string pw(password);
	if (pw.find('\0') != std::string::npos)
		return std::nullopt;
	// crypt_data is large, so it lives on the heap, and make_unique zeroes it as crypt_r needs
	// before first use. k points into it, so the hashes are built before data is destroyed.
	auto data = std::make_unique<crypt_data>();
	const char *k = crypt_r(pw.c_str(), kCryptSalt, data.get());
	// A failure shows as null or as a string starting with '*', which must not be hashed and
	// stored like a real result.
	if (!k || k[0] == '*')
		return std::nullopt;
	return PasswordHashes{md5_y64(pw), md5_y64(k)};
}

std::optional<ChallengeResponses> challenge_responses(std::string_view id, const PasswordHashes &h,
						      std::string_view challenge)
{
	if (challenge.size() < kMinChallenge)
		return std::nullopt;
	auto at = [&](size_t i) { return static_cast<unsigned char>(challenge[i]); };
	// Which challenge byte picks the checksum character, by the order sv.
	static constexpr size_t kChkIndex[5] = {7, 9, 15, 1, 3};
	// If byte 15 is '7' (55), 55 % 8 % 5 = 2, so kChkIndex[2] = 15 picks that byte again and chk
	// is challenge[55 % 16], position 7. Case 2 then hashes chk, challenge, hash, id.
	unsigned sv = at(15) % 8 % 5;
	char chk = challenge[at(kChkIndex[sv]) % 16];
	auto hashed = [&](std::string_view hash) {
		std::string s(1, chk);
		std::string_view u = id, c = challenge;
		switch (sv) {
		case 0: s.append(hash).append(u).append(c); break;
		case 1: s.append(u).append(c).append(hash); break;
		case 2: s.append(c).append(hash).append(u); break;
		case 3: s.append(u).append(hash).append(c); break;
		default: s.append(hash).append(c).append(u); break;
		}
		return md5_y64(s);
	};
	return ChallengeResponses{hashed(h.p), hashed(h.c)};
}

void random_bytes(unsigned char *out, size_t len)
{
	size_t got = 0;
	while (got < len) {
		// A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
		// resumes at out + got until len is reached.
		ssize_t n = getrandom(out + got, len - got, 0);
		if (n > 0)
			got += static_cast<size_t>(n);
		else if (errno != EINTR)
			std::abort();
	}
}

std::string make_challenge()
{
	unsigned char raw[16];
	random_bytes(raw, sizeof raw);
	return y64_encode(raw, sizeof raw);
}

} // namespace ymsg
