// The paired scenarios' sessions: neighbours (even, odd) in one worker, the even one sending to the odd one.
#pragma once

#include "run.h"

namespace load {

class PairWorker : public Worker {
protected:
	using Worker::Worker;
	bool sender(const Conn &c) const
	{
		size_t i = static_cast<size_t>(index(c));
		return i % 2 == 0 && i + 1 < conns_.size();
	}
	Conn &peer(const Conn &c) { return conns_[static_cast<size_t>(index(c)) ^ 1]; }
	// The messages the receiving ends have counted.
	long received() const
	{
		long sum = 0;
		for (const Conn &c : conns_)
			if (!sender(c))
				sum += c.received;
		return sum;
	}
};

} // namespace load
