// Talking, sending, group broadcast, auto-reply, receiving and desktop notifications.
#include "vornik.h"

void ext_yahoo_got_im(int, const char *, const char *, const char *, long, int, int) {}
void vornik_message_id(char *) {}
void vornik_message_index(char *) {}
void vornik_message_group(int, char *, char) {}
void send_msg(char *) {}
void vornik_set_autoreply(char *) {}
void init_and_check_kde() {}
