// The memory of the stored messages handed, bounded, oldest forgotten first.
#include "stored_copies.h"

namespace ymsg {

bool StoredCopies::first(std::string_view id, long long time, std::string_view from, std::string_view text)
{
	auto [it, fresh] = by_id_.try_emplace(std::string(id));
	Entry &e = it->second;
	if (!fresh) {
		if (e.time == time && e.from == from && e.text == text)
			return false;
		bytes_ -= bytes(it->first, e);
	}
	e = Entry{time, std::string(from), std::string(text), ++serial_};
	bytes_ += bytes(it->first, e);
	order_.emplace_back(it->first, serial_);
	while (order_.size() > most_ || bytes_ > most_bytes_)
		forget_oldest();
	return true;
}

void StoredCopies::forget_oldest()
{
	auto [id, serial] = std::move(order_.front());
	order_.pop_front();
	// An id handed again with other contents has a newer item further on; this older one only goes.
	auto it = by_id_.find(id);
	if (it != by_id_.end() && it->second.serial == serial) {
		bytes_ -= bytes(it->first, it->second);
		by_id_.erase(it);
	}
}

} // namespace ymsg
