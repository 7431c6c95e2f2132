/* The libyahoo2 functions the program calls. */
#ifndef YAHOO2_H
#define YAHOO2_H

#include "yahoo2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name/value pairs ended by a null name: "pager_host" (text), "pager_port" (int).
 * Returns a session id > 0, or 0 when the arguments are unusable. */
int yahoo_init_with_attributes(const char *username, const char *password, ...);

void yahoo_login(int id, int initial);
void yahoo_logoff(int id);
void yahoo_close(int id);
enum yahoo_status yahoo_current_status(int id);

/* > 0 while the connection is fine, 0 once the server closed it, -1 on an error (errno kept). */
int yahoo_read_ready(int id, int fd, void *data);
int yahoo_write_ready(int id, int fd, void *data);

void yahoo_get_list(int id);
void yahoo_refresh(int id);
void yahoo_add_buddy(int id, const char *who, const char *group, const char *msg);
void yahoo_remove_buddy(int id, const char *who, const char *group);
void yahoo_set_away(int id, enum yahoo_status state, const char *msg, int away);
void yahoo_send_im(int id, const char *from, const char *who, const char *msg, int utf8, int picture);
void yahoo_send_typing(int id, const char *from, const char *who, int typ);
void yahoo_reject_buddy(int id, const char *who, const char *msg);
void yahoo_keepalive(int id);

/* Between the locale's character set and UTF-8; the caller frees the result. */
char *y_str_to_utf8(const char *in);
char *y_utf8_to_str(const char *in);

#ifdef __cplusplus
}
#endif

#endif
