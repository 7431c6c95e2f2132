// The load generator's output: figure lines, verdicts, and the problems its threads run into.
#include "report.h"

#include <cstdio>

namespace load {

void figure(const char *name, double value, const char *unit, const char *target, bool met)
{
	// Without a target, met is ignored and the line carries no verdict.
	if (target)
		std::printf("%-40s %12.1f %-12s (target %s)  %s\n", name, value, unit, target, met ? "ok" : "MISSED");
	else
		std::printf("%-40s %12.1f %s\n", name, value, unit);
	// A redirected standard output is buffered in blocks, so without the flush a finished figure
	// would stay unseen until much later.
	std::fflush(stdout);
}

void verdict(bool ok, const std::string &claim) { std::printf("%s  %s\n", ok ? "PASS" : "FAIL", claim.c_str()); }

void Problems::note(const std::string &what)
{
	std::lock_guard lock(m_);
	// operator[] creates a missing count as 0, so the old value is 0 just once for each distinct
	// text: that call prints, later ones only count for summary().
	if (counts_[what]++ == 0)
		std::fprintf(stderr, "ymsg_load: %s\n", what.c_str());
}

void Problems::summary()
{
	std::lock_guard lock(m_);
	for (auto &[what, n] : counts_)
		if (n > 1)
			std::fprintf(stderr, "ymsg_load: %s (%lu times)\n", what.c_str(), n);
}

bool Problems::any()
{
	std::lock_guard lock(m_);
	return !counts_.empty();
}

} // namespace load
