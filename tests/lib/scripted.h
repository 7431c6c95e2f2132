// The fixture of the tests against a scripted server: a login whose answers are known, and markers.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace harness {

using KV = std::vector<std::pair<int, std::string>>;

constexpr uint32_t kSid = 0x12345678;
// A login whose challenge responses are known.
constexpr const char *kUser = "t1e";
constexpr const char *kPass = "123456";
constexpr const char *kVectorChallenge = "WC1N_zGuT1qvSoVCaLLD7g--";

class Scripted : public LibTest {
protected:
	// Logs in through the scripted server; the list is empty and nobody is online.
	int login() { return login(srv); }
	int login(ScriptedServer &s, int initial = 0)
	{
		int id = open_session(kUser, kPass, s.port());
		yahoo_login(id, initial);
		ymsg::Packet resp;
		EXPECT_TRUE(s.serve_login(resp, kUser, kVectorChallenge, kSid));
		s.send(make_packet(ymsg::SVC_LIST, 0, {{ymsg::kBuddyList, ""}, {ymsg::kListOwner, kUser}}, kSid));
		s.send(make_packet(ymsg::SVC_LOGON, 0, {{ymsg::kAccount, kUser}, {ymsg::kId, kUser}, {ymsg::kCount, "0"}}, kSid));
		EXPECT_TRUE(run_until([&] { return count(id, "got_buddies") > 0; })) << dump(id);
		EXPECT_TRUE(has(id, "login_response(0, NULL)")) << dump(id);
		return id;
	}

	// The events of a session from index from on, as texts.
	std::vector<std::string> since(int id, size_t from)
	{
		std::vector<std::string> out;
		auto all = events(id);
		for (size_t i = from; i < all.size(); ++i)
			out.push_back(all[i].str());
		return out;
	}

	// Sends p, then a PING as a marker, and returns what the session reported before the marker.
	std::vector<std::string> answer_to(int id, const ymsg::Packet &p)
	{
		size_t from = events(id).size();
		srv.send(p);
		srv.send(make_packet(ymsg::SVC_PING, 0, {{ymsg::kPingInterval, "60"}, {ymsg::kPingInterval2, "13"}}, kSid));
		EXPECT_TRUE(run_until([&] { return count(id, "got_ping") > 0 && since(id, from).size() > 0 &&
						   since(id, from).back() == "got_ping(NULL)"; }))
			<< dump(id);
		std::vector<std::string> got = since(id, from);
		if (!got.empty())
			got.pop_back();
		return got;
	}

	ScriptedServer srv;
};

} // namespace harness
