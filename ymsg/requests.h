// The packets a client sends, built in one place for the library, the benches and the fuzzers.
#pragma once

#include <cstdint>
#include <string_view>

#include "auth.h"
#include "packet.h"

namespace ymsg::request {

// States as the header and key 10 carry them.
constexpr uint32_t kAvailable = 0;
constexpr uint32_t kInvisible = 12;
constexpr uint32_t kCustom = 99;

// The login, in the order a connection sends it: VERIFY, AUTH, then the answer to the challenge.
Packet verify();
Packet auth(std::string_view id);
// initial_state goes in the header (kAvailable or kInvisible); an empty client_version
// leaves its key out.
Packet login_answer(std::string_view id, const ChallengeResponses &responses, uint32_t initial_state,
		    std::string_view client_version = {}, uint32_t session_id = 0);

// Asks for the buddy list again, or for the buddies' presence.
Packet list(uint32_t session_id = 0);
Packet userstat(uint32_t session_id = 0);

Packet add_buddy(std::string_view me, std::string_view who, std::string_view group, std::string_view text,
		 uint32_t session_id = 0);
Packet remove_buddy(std::string_view me, std::string_view who, std::string_view group, uint32_t session_id = 0);
Packet reject_contact(std::string_view me, std::string_view who, std::string_view text, uint32_t session_id = 0);

// Back to available without a text.
Packet back(uint32_t session_id = 0);
// Any other state; the text goes with it when given, or always for kCustom.
Packet away(uint32_t state, std::string_view text, bool away, uint32_t session_id = 0);

Packet message(std::string_view from, std::string_view to, std::string_view text, bool utf8, uint32_t session_id = 0);
// The same into a kept packet, whose buffers then serve every message of a flood.
void message(Packet &into, std::string_view from, std::string_view to, std::string_view text, bool utf8,
	     uint32_t session_id = 0);
Packet typing(std::string_view from, std::string_view to, bool typing, uint32_t session_id = 0);

Packet logoff(uint32_t session_id = 0);
Packet keepalive(std::string_view me, uint32_t session_id = 0);
Packet ping(uint32_t session_id = 0);

} // namespace ymsg::request
