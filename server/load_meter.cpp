// How much of its time the loop spends working.
#include "load_meter.h"

#include "log.h"

namespace ymsgd {

namespace {

constexpr int64_t kWindowNs = 100 * 1000000;

} // namespace

void LoadMeter::worked(int64_t start_ns, int64_t end_ns)
{
	busy_ns_ += end_ns - start_ns;
	int64_t window = end_ns - window_start_ns_;
	if (window < kWindowNs)
		return;
	// Thresholds apart, so that the saving itself does not switch it off again.
	int percent = static_cast<int>(busy_ns_ * 100 / window);
	if (busy_ != (busy_ ? percent >= 20 : percent > 50)) {
		busy_ = !busy_;
		log_line("load %d%%: %s", percent, busy_ ? "busy, letting ACKs merge" : "quiet again");
	}
	busy_ns_ = 0;
	window_start_ns_ = end_ns;
}

} // namespace ymsgd
