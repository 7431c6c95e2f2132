// Which table of callbacks the library calls through.
#include "callbacks.h"

namespace ymsg {

static const Callbacks *installed = nullptr;

const Callbacks &callbacks() { return installed ? *installed : default_callbacks(); }

void install_callbacks(const Callbacks *table) { installed = table; }

} // namespace ymsg
