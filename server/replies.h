// Builders of the server's multi-part answers: buddy list, presence lists and offline messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"
#include "store.h"

namespace ymsgd {

// Payload bytes one packet of a long answer may fill, well under the 16-bit limit.
constexpr size_t kPacketBudget = 60000;

// The bytes key and value take in a payload.
size_t field_size(int key, size_t value_len);

// "Group:b1,b2\n" lines; groups in the order they first appear, buddies in stored order.
std::string list_text(const std::vector<ListRow> &rows);
// Pieces of at most budget bytes, cut after a line end where one fits, else after a comma.
std::vector<std::string_view> split_text(std::string_view text, size_t budget = kPacketBudget);

struct Cookies {
	std::string y, t; // the two cookie lines
};
// LIST packets: status 5 while more follows; the last, status 0, also carries the ignore list,
// the identities, the cookies and the own id.
std::vector<ymsg::Packet> list_packets(std::string_view text, std::string_view me, const Cookies &cookies,
				       uint32_t session_id, size_t budget = kPacketBudget);

struct Presence {
	std::string_view id;
	uint32_t state = 0;
	std::string_view text;
	bool away = false;
	uint32_t session = 0;
};
// One buddy's fields of a LOGON: id, state, status text (when there is one), away, session,
// chat and flag.
void add_presence(ymsg::Packet &p, const Presence &who);
size_t presence_size(const Presence &who);
// LOGON status 0 packets (own id twice, the count, then each buddy); at least one, even for
// nobody online.
std::vector<ymsg::Packet> logon_packets(std::string_view me, const std::vector<Presence> &online,
					uint32_t session_id, size_t budget = kPacketBudget);

// Bytes one offline message takes in a MESSAGE status 5 payload; with its store id when one is given, and then
// with its tag when it has one.
size_t offline_size(std::string_view from, std::string_view to, std::string_view text, int64_t sent,
		    std::string_view utf8, std::optional<int64_t> stored_id = std::nullopt,
		    std::string_view live_id = {});
struct OfflinePacket {
	ymsg::Packet packet;
	int64_t last_id; // the highest row id it carries
};
// MESSAGE status 5 packets, many messages each, in row order; with_ids: each message also carries its row's id,
// which a copy delivered again repeats, and a row stored for a message another node may have delivered live
// also carries that message's tag. Both go: the id tells a row handed twice, the tag a live message stored.
std::vector<OfflinePacket> offline_packets(const std::vector<OfflineRow> &rows, uint32_t session_id, bool with_ids,
					   size_t budget = kPacketBudget);

} // namespace ymsgd
