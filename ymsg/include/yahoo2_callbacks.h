/* The ext_yahoo_* functions the program defines and the library calls by name. */
#ifndef YAHOO2_CALLBACKS_H
#define YAHOO2_CALLBACKS_H

#include "yahoo2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connections and I/O handlers. */
int ext_yahoo_connect(const char *host, int port);
/* The outcome arrives through callback, as a connected descriptor or -1 with an errno value, and
   data comes back as its callback_data. */
int ext_yahoo_connect_async(int id, const char *host, int port, yahoo_connect_callback callback, void *data);
/* cond is a bit mask, so one handler can wait for several conditions. The returned tag is what
   ext_yahoo_remove_handler() takes to identify this handler. */
int ext_yahoo_add_handler(int id, int fd, yahoo_input_condition cond, void *data);
void ext_yahoo_remove_handler(int id, int tag);

/* Login and errors. */
void ext_yahoo_login_response(int id, int succ, const char *url);
/* fatal and num are both plain ints side by side, so a swapped pair compiles without a warning. */
void ext_yahoo_error(int id, const char *err, int fatal, int num);

/* Buddy list and presence. */
void ext_yahoo_got_buddies(int id, YList *buds);
/* YList items are void pointers, so the compiler cannot check the type an implementation casts
   them to. */
void ext_yahoo_got_ignore(int id, YList *igns);
void ext_yahoo_got_identities(int id, YList *ids);
/* Only a signal: the cookies themselves are not among the arguments. */
void ext_yahoo_got_cookies(int id);
/* stat takes yahoo_status values, where 0 means available, so it must not be tested as a truth
   value. msg carries the text that a bare state such as YAHOO_STATUS_CUSTOM cannot express. */
void ext_yahoo_status_changed(int id, const char *who, int stat, const char *msg, int away, int idle, int mobile);
void ext_yahoo_contact_added(int id, const char *myid, const char *who, const char *msg);
/* No own id is passed here, unlike in ext_yahoo_contact_added(), so only the session id tells
   which login was rejected. */
void ext_yahoo_rejected(int id, const char *who, const char *msg);
void ext_yahoo_got_search_result(int id, int found, int start, int total, YList *contacts);

/* Messages and notifications. */
void ext_yahoo_got_im(int id, const char *me, const char *who, const char *msg, long tm, int stat, int utf8);
/* stat tells start from stop: nonzero while who is typing, 0 once they stop. */
void ext_yahoo_typing_notify(int id, const char *me, const char *who, int stat);
void ext_yahoo_game_notify(int id, const char *me, const char *who, int stat);
void ext_yahoo_mail_notify(int id, const char *from, const char *subj, int cnt);
void ext_yahoo_system_message(int id, const char *msg);
void ext_yahoo_got_ping(int id, const char *errormsg);
void ext_yahoo_got_file(int id, const char *me, const char *who, const char *url, long expires, const char *msg,
			const char *fname, unsigned long fesize);

/* Buddy icons. */
void ext_yahoo_got_buddyicon(int id, const char *me, const char *who, const char *url, int checksum);
void ext_yahoo_got_buddyicon_checksum(int id, const char *me, const char *who, int checksum);
void ext_yahoo_got_buddyicon_request(int id, const char *me, const char *who);
void ext_yahoo_buddyicon_uploaded(int id, const char *url);

/* Conferences. */
void ext_yahoo_got_conf_invite(int id, const char *me, const char *who, const char *room, const char *msg,
			       YList *members);
/* A decliner can give a reason in msg; the join and leave callbacks below have no text. */
void ext_yahoo_conf_userdecline(int id, const char *me, const char *who, const char *room, const char *msg);
void ext_yahoo_conf_userjoin(int id, const char *me, const char *who, const char *room);
void ext_yahoo_conf_userleave(int id, const char *me, const char *who, const char *room);
void ext_yahoo_conf_message(int id, const char *me, const char *who, const char *room, const char *msg, int utf8);

/* Chat rooms. */
void ext_yahoo_chat_cat_xml(int id, const char *xml);
void ext_yahoo_chat_join(int id, const char *me, const char *room, const char *topic, YList *members, int fd);
void ext_yahoo_chat_userjoin(int id, const char *me, const char *room, struct yahoo_chat_member *who);
/* room comes before who here, but after it in ext_yahoo_chat_message() and the conference
   callbacks. All are const char pointers, so a swapped pair still compiles. The leaver is a bare
   string, while a joiner comes as a whole yahoo_chat_member. */
void ext_yahoo_chat_userleave(int id, const char *me, const char *room, const char *who);
void ext_yahoo_chat_message(int id, const char *me, const char *who, const char *room, const char *msg, int msgtype,
			    int utf8);
void ext_yahoo_chat_yahoologout(int id, const char *me);
void ext_yahoo_chat_yahooerror(int id, const char *me);

/* Webcam. */
void ext_yahoo_got_webcam_image(int id, const char *who, const unsigned char *image, unsigned int image_size,
				unsigned int real_size, unsigned int timestamp);
void ext_yahoo_webcam_invite(int id, const char *me, const char *from);
/* accept is nonzero when from agreed and 0 when they declined. */
void ext_yahoo_webcam_invite_reply(int id, const char *me, const char *from, int accept);
void ext_yahoo_webcam_closed(int id, const char *who, int reason);
void ext_yahoo_webcam_viewer(int id, const char *who, int connect);
void ext_yahoo_webcam_data_request(int id, int send);

/* The library's own debug output. */
int ext_yahoo_log(const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
