// The library's sockets: connections, the I/O handler list and dispatch of ready descriptors.
#include "vornik.h"

YList *connections;

int ext_yahoo_connect(const char *, int) { return -1; }
int ext_yahoo_connect_async(int, const char *, int, yahoo_connect_callback, void *) { return -1; }
int ext_yahoo_add_handler(int, int, yahoo_input_condition, void *) { return 0; }
void ext_yahoo_remove_handler(int, int) {}
void yahoo_callback(struct _conn *, yahoo_input_condition) {}
void connect_complete(void *, int, yahoo_input_condition) {}
