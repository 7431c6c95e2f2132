// The default table of the program's library: every callback is the program's ext_yahoo_* function by name.
#include "callbacks.h"
#include "yahoo2_callbacks.h"

namespace ymsg {

static const Callbacks by_name{
	.connect_async = ext_yahoo_connect_async,
	.add_handler = ext_yahoo_add_handler,
	.remove_handler = ext_yahoo_remove_handler,
	.login_response = ext_yahoo_login_response,
	.error = ext_yahoo_error,
	.got_buddies = ext_yahoo_got_buddies,
	.got_ignore = ext_yahoo_got_ignore,
	.got_identities = ext_yahoo_got_identities,
	.got_cookies = ext_yahoo_got_cookies,
	.status_changed = ext_yahoo_status_changed,
	.contact_added = ext_yahoo_contact_added,
	.rejected = ext_yahoo_rejected,
	.got_search_result = ext_yahoo_got_search_result,
	.got_im = ext_yahoo_got_im,
	.typing_notify = ext_yahoo_typing_notify,
	.game_notify = ext_yahoo_game_notify,
	.mail_notify = ext_yahoo_mail_notify,
	.system_message = ext_yahoo_system_message,
	.got_ping = ext_yahoo_got_ping,
	.got_file = ext_yahoo_got_file,
	.got_buddyicon = ext_yahoo_got_buddyicon,
	.got_buddyicon_checksum = ext_yahoo_got_buddyicon_checksum,
	.got_buddyicon_request = ext_yahoo_got_buddyicon_request,
	.buddyicon_uploaded = ext_yahoo_buddyicon_uploaded,
	.got_conf_invite = ext_yahoo_got_conf_invite,
	.conf_userdecline = ext_yahoo_conf_userdecline,
	.conf_userjoin = ext_yahoo_conf_userjoin,
	.conf_userleave = ext_yahoo_conf_userleave,
	.conf_message = ext_yahoo_conf_message,
	.chat_cat_xml = ext_yahoo_chat_cat_xml,
	.chat_join = ext_yahoo_chat_join,
	.chat_userjoin = ext_yahoo_chat_userjoin,
	.chat_userleave = ext_yahoo_chat_userleave,
	.chat_message = ext_yahoo_chat_message,
	.chat_yahoologout = ext_yahoo_chat_yahoologout,
	.chat_yahooerror = ext_yahoo_chat_yahooerror,
	.got_webcam_image = ext_yahoo_got_webcam_image,
	.webcam_invite = ext_yahoo_webcam_invite,
	.webcam_invite_reply = ext_yahoo_webcam_invite_reply,
	.webcam_closed = ext_yahoo_webcam_closed,
	.webcam_viewer = ext_yahoo_webcam_viewer,
	.webcam_data_request = ext_yahoo_webcam_data_request,
	.log = ext_yahoo_log,
};

const Callbacks &default_callbacks() { return by_name; }

} // namespace ymsg
