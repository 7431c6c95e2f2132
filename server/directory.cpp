// The directory mirror: one version order for all events, snapshots that replace what was known.
#include "directory.h"

namespace ymsgd {

// The step behind event and the replay in snapshot. Both set version_ before calling, since the
// change appended to out is stamped with it.
void Directory::put(std::string_view id_lc, std::optional<DirEntry> after, Shift why, std::vector<DirChange> &out)
{
	auto it = entries_.find(id_lc);
	std::optional<DirEntry> before;
	if (it != entries_.end())
		before = it->second;
	if (!before && !after)
		return;
	// Removing an unknown id has already returned, so it leaves the counter alone and pointers
	// from find stay good.
	++changes_;
	// The old entry is counted out before the new one is counted in: an id moving from node A to B
	// takes one from A and adds one to B.
	if (before)
		count(*before, false);
	if (after) {
		count(*after, true);
		entries_.insert_or_assign(std::string(id_lc), *after);
	} else {
		// Reached only when before was set, so the iterator is never end().
		entries_.erase(it);
	}
	out.push_back({std::string(id_lc), std::move(before), std::move(after), why, version_});
}

std::vector<DirChange> Directory::event(uint64_t version, std::string_view id_lc, std::optional<DirEntry> after,
					Shift why)
{
	std::vector<DirChange> out;
	if (!synced_) {
		waiting_.push_back({version, std::string(id_lc), std::move(after), why});
		return out;
	}
	if (version <= version_)
		return out;
	version_ = version;
	put(id_lc, std::move(after), why, out);
	return out;
}

std::vector<DirChange> Directory::snapshot(uint64_t version, std::vector<std::pair<std::string, DirEntry>> entries,
					   int64_t hold_until)
{
	std::vector<DirChange> out;
	IdMap<DirEntry> fresh;
	fresh.reserve(entries.size());
	for (auto &[lc, e] : entries)
		fresh.insert_or_assign(std::move(lc), std::move(e));
	next_expiry_ = 0;
	for (auto &[lc, e] : entries_)
		if (!fresh.count(lc)) {
			DirEntry held = e;
			// An entry held already keeps its earlier deadline, so repeated snapshots cannot
			// prolong it.
			if (!held.held_until)
				held.held_until = hold_until;
			hold(held.held_until);
			fresh.emplace(lc, std::move(held));
		}
	// The differences are taken while entries_ still has the old state; the swap below must come
	// after.
	for (auto &[lc, e] : fresh) {
		auto it = entries_.find(lc);
		if (it == entries_.end())
			out.push_back({lc, std::nullopt, e, Shift::resync, version});
		else if (!it->second.same(e) || it->second.held_until != e.held_until)
			out.push_back({lc, it->second, e, Shift::resync, version});
	}
	entries_ = std::move(fresh);
	per_node_.clear();
	for (const auto &[lc, e] : entries_)
		count(e, true);
	++changes_;
	version_ = version;
	synced_ = true;
	// With a snapshot at 10 and events 9, 11 and 12 waiting, 9 is dropped as already contained and
	// the others are applied in turn.
	std::vector<Waiting> waiting;
	waiting.swap(waiting_);
	for (Waiting &w : waiting)
		if (w.version > version_) {
			version_ = w.version;
			put(w.id_lc, std::move(w.after), w.why, out);
		}
	return out;
}

void Directory::lost()
{
	synced_ = false;
	waiting_.clear();
}

void Directory::count(const DirEntry &e, bool add)
{
	if (add) {
		++per_node_[e.node];
		return;
	}
	auto it = per_node_.find(e.node);
	if (it != per_node_.end() && --it->second == 0)
		per_node_.erase(it);
}

void Directory::hold(int64_t until)
{
	if (!next_expiry_ || until < next_expiry_)
		next_expiry_ = until;
}

std::vector<DirChange> Directory::expire(int64_t now)
{
	std::vector<DirChange> out;
	if (!next_expiry_ || now < next_expiry_)
		return out;
	next_expiry_ = 0;
	for (auto it = entries_.begin(); it != entries_.end();) {
		if (it->second.held_until && it->second.held_until <= now) {
			// Must come before the entry is moved into out, because count reads its node name.
			count(it->second, false);
			out.push_back({it->first, std::move(it->second), std::nullopt, Shift::resync, version_});
			it = entries_.erase(it);
			++changes_;
		} else {
			// Survivors rebuild next_expiry_, which was zeroed above.
			if (it->second.held_until)
				hold(it->second.held_until);
			++it;
		}
	}
	return out;
}

const DirEntry *Directory::find(std::string_view id_lc) const
{
	auto it = entries_.find(id_lc);
	return it == entries_.end() ? nullptr : &it->second;
}

} // namespace ymsgd
