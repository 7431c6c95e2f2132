// Library events the program only logs or ignores, and the event log file.
#include "incoming.h"
#include "peertext.h"
#include "util.h"
#include "vornik.h"

#include <cstdarg>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *logfd;

namespace {
constexpr const char *kLogPath = "/tmp/vornik.log";

// Each line is one buffered write; with no log open the event is dropped. The ids and texts in it
// come from the network, so its controls are spelled out and it stays one line for whoever reads it.
__attribute__((format(printf, 1, 2))) void log_line(const char *fmt, ...)
{
	if (!logfd)
		return;
	va_list ap;
	va_start(ap, fmt);
	std::string raw = formatted(fmt, ap);
	va_end(ap);
	std::string_view text(raw);
	if (!text.empty() && text.back() == '\n')
		text.remove_suffix(1);
	std::string line;
	add_one_line(line, text);
	line += '\n';
	std::fputs(line.c_str(), logfd);
}

// The library passes null where a packet lacked the key.
const char *text(const char *s) { return s ? s : ""; }
} // namespace

void open_event_log()
{
	// /tmp is shared: a link or another user's file planted at the path must not be written.
	// The checks run on the opened descriptor, before anything is truncated.
	// O_NONBLOCK: a FIFO planted there must not hold the login up waiting for a reader.
	Fd fd(open(kLogPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
	if (!fd)
		return;
	struct stat sb;
	// A second hard link would be another name for a file of the user's that the log would overwrite.
	if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid() || sb.st_nlink != 1 ||
	    fcntl(fd.get(), F_SETFL, 0) != 0 || fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), 0) != 0)
		return;
	logfd = fdopen_owned(fd, "w").release();
}

void vornik_notify_mailreceipt(char *, char *) {}

int ext_yahoo_log(const char *, ...) { return 0; }
void ext_yahoo_got_identities(int, YList *) { log_line("NOP: got identities\n"); }
void ext_yahoo_chat_yahoologout(int, const char *) { log_line("NOP: got chat logout\n"); }
void ext_yahoo_chat_yahooerror(int id, const char *) { log_line("ERR: yahoo error id = %d\n", id); }
void ext_yahoo_got_search_result(int, int, int, int, YList *) { log_line("NOP: got search results\n"); }
void ext_yahoo_got_file(int, const char *, const char *who, const char *, long, const char *, const char *,
			unsigned long)
{
	log_line("NOP: got file from %s\n", text(who));
}
void ext_yahoo_conf_message(int, const char *, const char *who, const char *, const char *, int)
{
	log_line("NOP: got conf msg from %s\n", text(who));
}
void ext_yahoo_got_conf_invite(int, const char *, const char *who, const char *, const char *, YList *)
{
	log_line("NOP: got conf invite from %s\n", text(who));
}
void ext_yahoo_conf_userdecline(int, const char *, const char *who, const char *, const char *)
{
	log_line("NOP: got decline from %s\n", text(who));
}
void ext_yahoo_conf_userjoin(int, const char *, const char *who, const char *)
{
	log_line("NOP: %s joined the conf\n", text(who));
}
void ext_yahoo_conf_userleave(int, const char *, const char *who, const char *)
{
	log_line("NOP: %s left the conf\n", text(who));
}
void ext_yahoo_chat_cat_xml(int, const char *) { log_line("NOP: xml something blah\n"); }
void ext_yahoo_chat_join(int, const char *, const char *, const char *, YList *, int)
{
	log_line("NOP: joined chat room\n");
}
void ext_yahoo_chat_userjoin(int, const char *, const char *, struct yahoo_chat_member *)
{
	log_line("NOP: user joined chat room\n");
}
void ext_yahoo_chat_userleave(int, const char *, const char *, const char *)
{
	log_line("NOP: user left chat room\n");
}
void ext_yahoo_got_ignore(int, YList *) { log_line("NOP: got ignore \n"); }
void ext_yahoo_rejected(int, const char *who, const char *) { log_line("NOP: %s rejected you\n", text(who)); }
void ext_yahoo_contact_added(int, const char *, const char *who, const char *)
{
	log_line("NOP: %s has added you\n", text(who));
}
void ext_yahoo_game_notify(int, const char *, const char *who, int)
{
	log_line("NOP: game notification from %s\n", text(who));
}
void ext_yahoo_mail_notify(int, const char *from, const char *subj, int)
{
	vornik_notify_mailreceipt(const_cast<char *>(from), const_cast<char *>(subj));
	log_line("INF: you have mail from %s\n", text(from));
}
void ext_yahoo_got_webcam_image(int, const char *, const unsigned char *, unsigned int, unsigned int, unsigned int)
{
	log_line("NOP: webcam stuff\n");
}
void ext_yahoo_webcam_viewer(int, const char *, int) { log_line("NOP: webcam stuff\n"); }
void ext_yahoo_webcam_closed(int, const char *, int) { log_line("NOP: webcam stuff\n"); }
void ext_yahoo_webcam_data_request(int, int) { log_line("NOP: webcam stuff\n"); }
void ext_yahoo_webcam_invite(int, const char *, const char *) { log_line("NOP: webcam stuff\n"); }
void ext_yahoo_webcam_invite_reply(int, const char *, const char *, int) { log_line("NOP: webcam stuff\n"); }
void ext_yahoo_system_message(int, const char *msg)
{
	// On the screen, not in the log, with the server's control characters visible.
	show_notice(std::string("INF: system msg is ") + text(msg), stderr, "");
}
void ext_yahoo_typing_notify(int, const char *, const char *, int) {}
void ext_yahoo_got_cookies(int) {}
void ext_yahoo_got_buddyicon(int, const char *, const char *, const char *, int) {}
void ext_yahoo_got_buddyicon_checksum(int, const char *, const char *, int) {}
void ext_yahoo_got_buddyicon_request(int, const char *, const char *) {}
void ext_yahoo_buddyicon_uploaded(int, const char *) {}
void ext_yahoo_got_ping(int, const char *) {}
void ext_yahoo_chat_message(int, const char *, const char *, const char *, const char *, int, int) {}
