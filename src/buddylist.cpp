// The buddy list: presence labels, the library's buddy callbacks, the buddy commands and views.
#include "vornik.h"

const yahoo_idlabel yahoo_status_codes[16] = {};
char *yahoo_status_code(enum yahoo_status) { return const_cast<char *>("Unknown"); }

char *get_buddy_name(char *yid) { return yid; }
void vornik_add_buddy(char *) {}
void vornik_remove_buddy(char *) {}
void vornik_listonline_buddies(char *) {}
void vornik_listall_buddies(char *) {}
void vornik_list_groups() {}

void ext_yahoo_got_buddies(int, YList *) {}
void ext_yahoo_status_changed(int, const char *, int, const char *, int, int, int) {}
