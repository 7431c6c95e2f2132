// The program's two ends when it cannot go on: the SIGSEGV report and exhausted memory.
#include "util.h"
#include "vornik.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curses.h>
#include <unistd.h>

namespace {
// The report makes only async-signal-safe calls: write(2), no stdio.
void put(const char *text)
{
	size_t len = std::strlen(text);
	while (len > 0) {
		ssize_t n = write(STDOUT_FILENO, text, len);
		if (n <= 0)
			return;
		text += n;
		len -= static_cast<size_t>(n);
	}
}

// Lower-case hexadecimal, no prefix, no padding; the whole address, not just its low 32 bits.
void put_hex(uintptr_t value)
{
	char buf[2 * sizeof value + 2];
	char *p = buf + sizeof buf;
	*--p = '\0';
	*--p = '\n';
	do {
		*--p = "0123456789abcdef"[value & 0xf];
		value >>= 4;
	} while (value);
	put(p);
}

// A frame pointer worth following: above the last one (the stack grows down), aligned, and
// with its two words below the top of the stack, so a frame of code built without frame
// pointers ends the walk instead of faulting inside the handler.
bool plausible(void *const *next, void *const *prev)
{
	auto n = reinterpret_cast<uintptr_t>(next);
	return next && n > reinterpret_cast<uintptr_t>(prev) && n % alignof(void *) == 0 &&
	       n + 2 * sizeof(void *) <= reinterpret_cast<uintptr_t>(crash_stack_limit);
}
} // namespace

void dump_stack_trace(int)
{
	endwin();
	put("*************************************************\n");
	put("                 VORNIK Crashed\t\t \n");
	put("               Functions on stack                \n");

	auto *fp = static_cast<void *const *>(__builtin_frame_address(0));
	for (int n = 0; n < 8; ++n) {
		put_hex(reinterpret_cast<uintptr_t>(fp[1]));
		auto *next = static_cast<void *const *>(fp[0]);
		if (!plausible(next, fp))
			break;
		fp = next;
	}

	put("              Lets hope it dumps core\t\t \n");
	put("*************************************************\n");
	_exit(255);
}

void out_of_memory()
{
	// Nothing sensible can go on without the program's own small records.
	endwin();
	std::fputs("vornik: out of memory\n", stderr);
	std::exit(255);
}
