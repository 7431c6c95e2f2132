// The ring of the last 100 command lines and their recall.
#pragma once

struct histbuf {
	char *cmd;
};
constexpr int kHistSlots = 100;
extern histbuf hbufs[kHistSlots];
extern int curindex;
extern int curiter;

void vornik_addcmdtohist(char *cmd);
void vornik_gethist(int updown);
