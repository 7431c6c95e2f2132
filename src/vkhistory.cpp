// The ring of the last 100 command lines and their recall with the Up key.
#include "vkhistory.h"

histbuf hbufs[kHistSlots];
int curindex;
int curiter;

void vornik_addcmdtohist(char *) {}
void vornik_gethist(int) {}
