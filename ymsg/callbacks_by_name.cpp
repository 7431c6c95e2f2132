// The default table of the program's library: every callback is the program's ext_yahoo_* function by name.
#include "callbacks.h"
#include "yahoo2_callbacks.h"

namespace ymsg {

#define YMSG_BY_NAME(name) .name = ext_yahoo_##name,
static const Callbacks by_name{YMSG_CALLBACK_NAMES(YMSG_BY_NAME)};
#undef YMSG_BY_NAME

const Callbacks &default_callbacks() { return by_name; }

} // namespace ymsg
