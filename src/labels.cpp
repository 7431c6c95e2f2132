// The presence labels that the list views and the state line show.
#include "vornik.h"

const yahoo_idlabel yahoo_status_codes[16] = {
	{YAHOO_STATUS_AVAILABLE, "AVAILABLE"},
	{YAHOO_STATUS_BRB, "BRB"},
	{YAHOO_STATUS_BUSY, "BUSY"},
	{YAHOO_STATUS_NOTATHOME, "NOT HOME"},
	{YAHOO_STATUS_NOTATDESK, "NOT AT DESK"},
	{YAHOO_STATUS_NOTINOFFICE, "NOT IN OFFICE"},
	{YAHOO_STATUS_ONPHONE, "ON PHONE"},
	{YAHOO_STATUS_ONVACATION, "ON VACATION"},
	{YAHOO_STATUS_OUTTOLUNCH, "OUT TO LUNCH"},
	{YAHOO_STATUS_STEPPEDOUT, "STEPPED OUT"},
	{YAHOO_STATUS_INVISIBLE, "INVISIBLE"},
	{YAHOO_STATUS_IDLE, "IDLE"},
	{YAHOO_STATUS_OFFLINE, "OFFLINE"},
	{YAHOO_STATUS_CUSTOM, "[CUSTOM]"},
	{YAHOO_STATUS_NOTIFY, "NOTIFY"},
	{0, nullptr},
};

// The labels are constants; the char * return is the interface callers already use.
char *yahoo_status_code(enum yahoo_status s)
{
	for (const yahoo_idlabel *e = yahoo_status_codes; e->label; ++e)
		if (e->id == static_cast<int>(s))
			return const_cast<char *>(e->label);
	return const_cast<char *>("Unknown");
}
