// The default table of the library built for programs that install their own: there is none.
#include <cstdio>
#include <cstdlib>

#include "callbacks.h"

namespace ymsg {

const Callbacks &default_callbacks()
{
	std::fputs("ymsg: no table of callbacks installed\n", stderr);
	std::abort();
}

} // namespace ymsg
