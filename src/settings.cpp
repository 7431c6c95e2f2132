// The first-run check and the reader of the settings file.
#include "vornik.h"

shortcuts sc;

void is_first_run() {}
void read_yahooconf() {}
