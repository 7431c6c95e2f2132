// Conversation contexts and the lists of recent partners.
#include "vkcontext.h"

char **send_cl;
char **recv_cl;
char **context;

void vkswitch_context(char) {}
void vkcycle_context(char **) {}
void vornik_show_context() {}
void vornik_remove_context(char *) {}
