// The shared records of vornik and the functions its subsystems offer one another.
#pragma once

#include <cstdio>
#include <ctime>
#include <string_view>

#include <yahoo2.h>
#include <yahoo2_callbacks.h>

// Ids and short texts: 254 characters and the terminating NUL.
constexpr int kShortText = 255;

// ---- session core (vornik.cpp, connection.cpp, login.cpp, crash.cpp) ----

// How pop-ups are raised. Without the key (NOTIFY_UNSET) through kdialog only, as always.
enum notify_setting : unsigned char {
	NOTIFY_UNSET,
	NOTIFY_AUTO,
	NOTIFY_KDIALOG,
	NOTIFY_NOTIFY_SEND,
	NOTIFY_TERMINAL,
	NOTIFY_BELL,
	NOTIFY_OFF,
};

struct vornik_flags {
	unsigned char message_mode;
	unsigned char notice;
	unsigned char poll_loop;
	unsigned char connected;
	unsigned char ar;
	unsigned char kde_pres;
	unsigned char secure;
	unsigned char reset_flag;
	unsigned short port_to_use;
	unsigned short max_hist;
	unsigned short init_state;
	char host[kShortText]; // the "HOST" setting, handed to the library as "pager_host"
	unsigned char stamp;   // the "STAMP" setting: the local time before every message row
	unsigned char notify;  // the "NOTIFY" setting, a notify_setting
	unsigned char reconnect; // the "RECONNECT" setting: a lost connection is made again
	unsigned char server_lost; // the connection is lost and being made again (reconnect.cpp)
	unsigned char logs;    // the "LOGS" setting: a log file per partner, read back into the histories
};
typedef struct vornik_flags vornik_vals;
extern vornik_vals cfg;

typedef struct yahoo_local_account {
	char yahoo_id[kShortText];
	char password[kShortText];
	int id;
	int fd;
	int status;
	char *msg;
} yahoo_local_account;
extern yahoo_local_account *ylad;

extern char to_id[kShortText];
extern char st[kShortText];

struct _conn {
	int tag;
	int fd;
	int id;
	yahoo_input_condition cond;
	void *data;
	int remove;
};
struct connect_callback_data {
	yahoo_connect_callback callback;
	void *callback_data;
	int id;
	int tag;
};
extern YList *connections;
void yahoo_callback(struct _conn *c, yahoo_input_condition cond);
void connect_complete(void *data, int source, yahoo_input_condition condition);

void init_yahoo_connection(yahoo_local_account *ylad);
void ext_yahoo_login(yahoo_local_account *ylad);
void yahoo_logout();
void init_rest();
void init_others();

[[noreturn]] void dump_stack_trace(int sig);
// The crash report walks frames only below this address (the top of the main stack).
extern const void *crash_stack_limit;

// ---- configuration (settings.cpp, config.cpp) ----

struct shortcuts {
	char send_cycle;
	char recv_cycle;
};
extern shortcuts sc;

void is_first_run();
[[noreturn]] void run_config_wizard(char *home);
void read_yahooconf();
// Whether the reader gives `value` back whole from the entry NAME=value.
bool settings_keep(std::string_view name, std::string_view value);

// ---- buddy list (buddylist.cpp) ----

struct yahoo_idlabel {
	int id;
	const char *label;
};
extern const yahoo_idlabel yahoo_status_codes[16];
char *yahoo_status_code(enum yahoo_status s);

char *get_buddy_name(char *yid);
void vornik_add_buddy(char *bud);
void vornik_remove_buddy(char *bud);
void vornik_listonline_buddies(char *group);
void vornik_listall_buddies(char *group);
void vornik_list_groups();
char *find_ingroup(char *bud);

// ---- console (terminal.*, peertext.*, lineview.*, keys.*, incoming.*, completion.cpp, vkhistory.*) ----

constexpr int kLineSize = 4096; // at most 4095 bytes of text and the NUL
extern char mbuf[kLineSize];
extern int ix;

// The display attributes; nothing else is ever switched on.
enum vornik_attr : int {
	ATTR_NORMAL,
	ATTR_MINE,	   // colour pair 2: message-mode prompt, own lines, broadcast echo, buddy lines
	ATTR_PARTNER,	   // colour pair 3: the partner's label
	ATTR_OFFLINE,	   // bold + colour pair 1: offline message label
	ATTR_OTHER,	   // bold + colour pair 2: other senders' labels, help, "command not found"
	ATTR_HEADING,	   // bold + colour pair 3: group headings
	ATTR_USAGE,	   // reverse video + colour pair 5: usage messages
};
// printw with attr switched on just before the text and off just after it.
void print_attr(vornik_attr attr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Network text on the curses screen in attr: control characters spelled out, newlines and tabs kept.
void print_visible(vornik_attr attr, const char *text);
// The same for a plain terminal, before curses starts or after it ends.
void write_visible(FILE *out, const char *text);

void init_term();
void drop_prompt();
void vornik_clear();
void ctrl_z_handler();
// Reads and acts on the waiting keys; tells whether there were any.
bool wait_for_input();
void bkspace_handler();
void handle_alt_combo(char ch);
void tab_handler();

// Replaces the line by text (cut to whole characters within the limit) and shows it behind the prompt.
void replace_input_line(const char *text);

// ---- commands (commands.cpp) ----

extern const char *help_string;
void process_commands(char *line);
void vornik_display_help();
void vornik_nosuch_command(char *cmd);
void vornik_change_state(int avail);
void vornik_show_state();
void vornik_set_statemsg(char *msg);

#include <string_view>
// A command line cut at its first word: what the interpreter reads before it picks a command.
struct command_words {
	std::string_view head; // the line up to the end of the first word, separators before it included
	std::string_view word; // the first word; empty when the line holds only separators
	std::string_view tail; // everything after the first word
};
command_words split_command(std::string_view line);
// Whether the interpreter sends the line to the partner: in message mode, a line that is no command
// ("!") and does not leave the mode ("qq" in any letter case).
inline bool sends_as_message(std::string_view line)
{
	auto is_q = [](char c) { return c == 'q' || c == 'Q'; };
	return cfg.message_mode && !line.starts_with('!') && !(line.size() >= 2 && is_q(line[0]) && is_q(line[1]));
}
// The word of the command that a first word selects, or null when it selects none.
const char *find_command(std::string_view word);

// ---- conversations (vkcontext.*, conversation.cpp, notify.*) ----

void vornik_message_id(char *who);
void vornik_message_index(char *to_who);
void vornik_message_group(int group_index, char *msg, char spam);
void send_msg(char *msg);
void send_msg_unconditional(char *msg, char *to);
void vornik_send_autoreply(char *who);
void vornik_set_autoreply(char *msg);
void init_and_check_kde();
void vornik_notification(char *str, int flag);

// One stored chat line; `nxt` leads to the next newer one.
typedef struct vornik_msgbuf {
	char *buf; // owned heap copy, no trailing newline
	unsigned char type; // 1 sent, 0 received
	time_t time;	    // when it was stored
	struct vornik_msgbuf *nxt;
} vornik_msgs;
// The history of one partner: the oldest line first.
typedef struct vornik_msghist {
	char id[kShortText];
	vornik_msgs *msgs;
	unsigned char num;
	struct vornik_msghist *nxt;
} vornik_msglist;
// Sentinel of the partner list; only `nxt` is used, newest record first.
extern vornik_msglist hdr;
void vornik_store_message(char *msg, char *to, int type);
void vornik_buffer_msg(vornik_msglist *itr, const char *msg, int type, time_t when);
void vornik_restore_history(char *to);
// The number of lines a partner keeps: cfg.max_hist held to 1..255.
int vornik_hist_limit();

extern char from_id[kShortText];
extern char armsg[kShortText];
// When the last rate-limited pop-up was raised.
extern time_t last;
// The clock the pop-up window is measured on: std::time unless replaced.
extern time_t (*vornik_clock)(time_t *);
// Drops markup in place: from each "<" through the next ">", or to the end when none follows.
void vornik_strip_markup(char *text);
void vornik_disp_got_message(char *id, char *buf, int msgtype, std::string_view stamp = {});

// ---- library event log (vkcallback.cpp) ----

extern FILE *logfd;
void open_event_log();
void vornik_notify_mailreceipt(char *from, char *subj);

// ---- the reconnect (reconnect.*) ----

// Says "Not connected." while the connection is being made again; true then, and the caller sends nothing.
inline bool refuse_unconnected()
{
	if (!cfg.server_lost)
		return false;
	print_attr(ATTR_NORMAL, "Not connected.\n");
	return true;
}
