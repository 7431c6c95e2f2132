// The live sessions, by id.
#include <cstdint>
#include <map>

#include "session.h"

namespace ymsg {

namespace {

struct Registry {
	std::map<int, std::shared_ptr<Session>> sessions;
	int last_id = 0;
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

} // namespace ymsg
