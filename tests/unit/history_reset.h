// Empties the command history between tests that share its ring.
#pragma once

#include "vkhistory.h"

#include <cstdlib>

inline void reset_history()
{
	for (histbuf &h : hbufs) {
		std::free(h.cmd);
		h.cmd = nullptr;
	}
	curindex = 0;
	curiter = 0;
}
