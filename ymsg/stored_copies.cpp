// The memory of the stored messages handed, bounded, oldest forgotten first.
#include "stored_copies.h"

namespace ymsg {

bool StoredCopies::first(std::string_view id, long long time, std::string_view from, std::string_view text)
{
	return first_in(false, id, time, from, text);
}

bool StoredCopies::first_live(std::string_view tag, std::string_view from, std::string_view text)
{
	return first_in(true, tag, 0, from, text);
}

bool StoredCopies::first_in(bool tagged, std::string_view key, long long time, std::string_view from,
			    std::string_view text)
{
	auto [it, fresh] = memory(tagged).try_emplace(std::string(key));
	Entry &e = it->second;
	if (!fresh) {
		if (e.time == time && e.from == from && e.text == text)
			return false;
		bytes_ -= bytes(it->first, e);
	}
	e = Entry{time, std::string(from), std::string(text), ++serial_};
	bytes_ += bytes(it->first, e);
	order_.push_back(Handed{tagged, it->first, serial_});
	while (order_.size() > most_ || bytes_ > most_bytes_)
		forget_oldest();
	return true;
}

void StoredCopies::forget_oldest()
{
	Handed h = std::move(order_.front());
	order_.pop_front();
	// A key handed again with other contents has a newer item further on; this older one only goes.
	Memory &m = memory(h.tagged);
	auto it = m.find(h.key);
	if (it != m.end() && it->second.serial == h.serial) {
		bytes_ -= bytes(it->first, it->second);
		m.erase(it);
	}
}

} // namespace ymsg
