// The load generator's output: figure lines, verdicts, and the problems its threads run into.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace load {

// One line "name  value unit", with its target and whether it was met when there is one.
void figure(const char *name, double value, const char *unit, const char *target = nullptr, bool met = true);
// One line "PASS  claim" or "FAIL  claim".
void verdict(bool ok, const std::string &claim);

// Counts each distinct problem and prints its first occurrence on standard error.
class Problems {
public:
	void note(const std::string &what);
	// Prints the problems that happened more than once, with their counts.
	void summary();
	bool any();

private:
	std::mutex m_;
	std::map<std::string, unsigned long> counts_;
};

} // namespace load
