// The live sessions, by id, and what each account was handed from a server's store, kept past them.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>

#include "session.h"

namespace ymsg {

namespace {

// Accounts whose memory of stored messages outlives their sessions, beyond those in use.
constexpr size_t kAccountsRemembered = 64;

struct Registry {
	std::map<int, std::shared_ptr<Session>> sessions;
	int last_id = 0;
	std::map<std::string, std::shared_ptr<StoredCopies>> copies; // by account and server
};

Registry &registry()
{
	static Registry r;
	return r;
}

} // namespace

int add_session(std::string user, std::string password, std::string host, int port)
{
	Registry &r = registry();
	if (r.last_id == INT32_MAX)
		return 0;
	int id = ++r.last_id;
	r.sessions.emplace(id, std::make_shared<Session>(id, std::move(user), std::move(password), std::move(host), port));
	return id;
}

std::shared_ptr<Session> find_session(int id)
{
	Registry &r = registry();
	auto it = r.sessions.find(id);
	return it == r.sessions.end() ? nullptr : it->second;
}

void erase_session(int id) { registry().sessions.erase(id); }

std::shared_ptr<StoredCopies> stored_copies(std::string_view user, std::string_view host, int port)
{
	std::string key;
	for (char ch : user)
		key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); // ids compare without case
	key.append(1, '\0').append(host).append(":" + std::to_string(port));
	auto &copies = registry().copies;
	auto [it, fresh] = copies.try_emplace(std::move(key));
	if (!fresh)
		return it->second;
	it->second = std::make_shared<StoredCopies>();
	std::shared_ptr<StoredCopies> mine = it->second;
	if (copies.size() > kAccountsRemembered) {
		auto unused = std::find_if(copies.begin(), copies.end(), [](const auto &c) { return c.second.use_count() == 1; });
		if (unused != copies.end())
			copies.erase(unused);
	}
	return mine;
}

} // namespace ymsg
