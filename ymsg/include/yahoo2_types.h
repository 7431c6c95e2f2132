/* Types and enum values of the libyahoo2 API. */
#ifndef YAHOO2_TYPES_H
#define YAHOO2_TYPES_H

#include "yahoo_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The numbers and plain C records that the library and the program exchange through the callbacks. */
enum yahoo_status {
	YAHOO_STATUS_DISCONNECTED = -1,
	YAHOO_STATUS_AVAILABLE = 0,
	YAHOO_STATUS_BRB = 1,
	YAHOO_STATUS_BUSY = 2,
	YAHOO_STATUS_NOTATHOME = 3,
	YAHOO_STATUS_NOTATDESK = 4,
	YAHOO_STATUS_NOTINOFFICE = 5,
	YAHOO_STATUS_ONPHONE = 6,
	YAHOO_STATUS_ONVACATION = 7,
	YAHOO_STATUS_OUTTOLUNCH = 8,
	YAHOO_STATUS_STEPPEDOUT = 9,
	YAHOO_STATUS_INVISIBLE = 12,
	YAHOO_STATUS_NOTIFY = 22,
	YAHOO_STATUS_CUSTOM = 99,
	YAHOO_STATUS_IDLE = 999,
	YAHOO_STATUS_WEBLOGIN = 0x5a55aa55,
	/* Outgoing MESSAGE headers carry this same number as kStatusMessageOut, so the service decides
	   what it means. */
	YAHOO_STATUS_OFFLINE = 0x5a55aa56
};

/* Success is 0, so compare with YAHOO_LOGIN_OK instead of testing for nonzero. */
enum yahoo_login_status {
	YAHOO_LOGIN_OK = 0,
	YAHOO_LOGIN_LOGOFF = 2,
	YAHOO_LOGIN_UNAME = 3,
	YAHOO_LOGIN_PASSWD = 13,
	YAHOO_LOGIN_LOCK = 14,
	YAHOO_LOGIN_DUPL = 99,
	YAHOO_LOGIN_SOCK = -1
};

/* Each value is its own bit: read and write together make 1 | 2 = 3. */
typedef enum {
	YAHOO_INPUT_READ = 1 << 0,
	YAHOO_INPUT_WRITE = 1 << 1,
	YAHOO_INPUT_EXCEPTION = 1 << 2
} yahoo_input_condition;

/* fd is the connected descriptor or -1; error is 0 on success, else an errno value. */
typedef void (*yahoo_connect_callback)(int fd, int error, void *callback_data);

/* Left incomplete, since yahoo_buddy holds only a pointer to it. */
struct yab;

struct yahoo_buddy {
	char *group;
	char *id;
	char *real_name;
	struct yab *yab_entry;
};

struct yahoo_chat_member {
	char *id;
	int age;
	int attribs;
	char *alias;
	char *location;
};

#ifdef __cplusplus
}
#endif

#endif
