// The table of callbacks the library calls, one entry per ext_yahoo_* function of the program.
#pragma once

#include "yahoo2_types.h"

namespace ymsg {

// The library only connects asynchronously, so ext_yahoo_connect has no entry.
struct Callbacks {
	int (*connect_async)(int id, const char *host, int port, yahoo_connect_callback callback, void *data);
	int (*add_handler)(int id, int fd, yahoo_input_condition cond, void *data);
	void (*remove_handler)(int id, int tag);

	void (*login_response)(int id, int succ, const char *url);
	void (*error)(int id, const char *err, int fatal, int num);

	void (*got_buddies)(int id, YList *buds);
	void (*got_ignore)(int id, YList *igns);
	void (*got_identities)(int id, YList *ids);
	void (*got_cookies)(int id);
	void (*status_changed)(int id, const char *who, int stat, const char *msg, int away, int idle, int mobile);
	void (*contact_added)(int id, const char *myid, const char *who, const char *msg);
	void (*rejected)(int id, const char *who, const char *msg);
	void (*got_search_result)(int id, int found, int start, int total, YList *contacts);

	void (*got_im)(int id, const char *me, const char *who, const char *msg, long tm, int stat, int utf8);
	void (*typing_notify)(int id, const char *me, const char *who, int stat);
	void (*game_notify)(int id, const char *me, const char *who, int stat);
	void (*mail_notify)(int id, const char *from, const char *subj, int cnt);
	void (*system_message)(int id, const char *msg);
	void (*got_ping)(int id, const char *errormsg);
	void (*got_file)(int id, const char *me, const char *who, const char *url, long expires, const char *msg,
			 const char *fname, unsigned long fesize);

	void (*got_buddyicon)(int id, const char *me, const char *who, const char *url, int checksum);
	void (*got_buddyicon_checksum)(int id, const char *me, const char *who, int checksum);
	void (*got_buddyicon_request)(int id, const char *me, const char *who);
	void (*buddyicon_uploaded)(int id, const char *url);

	void (*got_conf_invite)(int id, const char *me, const char *who, const char *room, const char *msg,
				YList *members);
	void (*conf_userdecline)(int id, const char *me, const char *who, const char *room, const char *msg);
	void (*conf_userjoin)(int id, const char *me, const char *who, const char *room);
	void (*conf_userleave)(int id, const char *me, const char *who, const char *room);
	void (*conf_message)(int id, const char *me, const char *who, const char *room, const char *msg, int utf8);

	void (*chat_cat_xml)(int id, const char *xml);
	void (*chat_join)(int id, const char *me, const char *room, const char *topic, YList *members, int fd);
	void (*chat_userjoin)(int id, const char *me, const char *room, struct yahoo_chat_member *who);
	void (*chat_userleave)(int id, const char *me, const char *room, const char *who);
	void (*chat_message)(int id, const char *me, const char *who, const char *room, const char *msg, int msgtype,
			     int utf8);
	void (*chat_yahoologout)(int id, const char *me);
	void (*chat_yahooerror)(int id, const char *me);

	void (*got_webcam_image)(int id, const char *who, const unsigned char *image, unsigned int image_size,
				 unsigned int real_size, unsigned int timestamp);
	void (*webcam_invite)(int id, const char *me, const char *from);
	void (*webcam_invite_reply)(int id, const char *me, const char *from, int accept);
	void (*webcam_closed)(int id, const char *who, int reason);
	void (*webcam_viewer)(int id, const char *who, int connect);
	void (*webcam_data_request)(int id, int send);

	int (*log)(const char *fmt, ...);
};

// Every entry by name, for tables of functions named after them: X(name) for each.
#define YMSG_CALLBACK_NAMES(X) \
	X(connect_async) X(add_handler) X(remove_handler) X(login_response) X(error) X(got_buddies) \
	X(got_ignore) X(got_identities) X(got_cookies) X(status_changed) X(contact_added) X(rejected) \
	X(got_search_result) X(got_im) X(typing_notify) X(game_notify) X(mail_notify) X(system_message) \
	X(got_ping) X(got_file) X(got_buddyicon) X(got_buddyicon_checksum) X(got_buddyicon_request) \
	X(buddyicon_uploaded) X(got_conf_invite) X(conf_userdecline) X(conf_userjoin) X(conf_userleave) \
	X(conf_message) X(chat_cat_xml) X(chat_join) X(chat_userjoin) X(chat_userleave) X(chat_message) \
	X(chat_yahoologout) X(chat_yahooerror) X(got_webcam_image) X(webcam_invite) X(webcam_invite_reply) \
	X(webcam_closed) X(webcam_viewer) X(webcam_data_request) X(log)

// The table in use: the one installed, or else the program's ext_yahoo_* functions.
const Callbacks &callbacks();
// Tests, fuzzers and load generators call through a table of their own; nullptr goes back
// to the default.
void install_callbacks(const Callbacks *table);

// The default table. The program's library binds it to the ext_yahoo_* names; the library
// built for tables of one's own has none and stops when nothing was installed.
const Callbacks &default_callbacks();

} // namespace ymsg
