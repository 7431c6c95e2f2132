// Y64, the stored password hashes and the auth type 0 challenge responses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ymsg {

std::string y64_encode(const unsigned char *data, size_t len);
// Y64(MD5(text))
std::string md5_y64(std::string_view text);

// What a server stores per account instead of the password.
struct PasswordHashes {
	std::string p; // Y64(MD5(password))
	std::string c; // Y64(MD5(md5crypt(password, "_2S43d5f")))
};
std::optional<PasswordHashes> password_hashes(std::string_view password);

struct ChallengeResponses {
	std::string resp6;  // from P
	std::string resp96; // from C
};
// Needs a challenge of at least 16 characters.
std::optional<ChallengeResponses> challenge_responses(std::string_view id, const PasswordHashes &h,
						      std::string_view challenge);

// Bytes from the kernel's generator; aborts when it cannot give them, since predictable
// challenges, session ids or cookies are worse than stopping.
void random_bytes(unsigned char *out, size_t len);

// A fresh random challenge of 24 Y64 characters (16 random bytes).
std::string make_challenge();

} // namespace ymsg
