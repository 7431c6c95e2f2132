// The command interpreter, the help text and the presence commands.
#include "pager.h"
#include "util.h"
#include "vkcontext.h"
#include "vkhistory.h"
#include "vornik.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <curses.h>
#include <strings.h>

// Every row fits 80 columns: a longer description goes on under its own column.
const char *help_string =
	"\n"
	"**************************************************************************\n"
	"                               VORNIK 1.1 \t\t\t       \n"
	"**************************************************************************\n"
	"Commands\n"
	"--------\n"
	"ls           : List Buddies          Displays indexed list of online buddies\n"
	"ls -l        : Get Buddies           Lists all buddies (online & offline )\n"
	"talk         : Message Buddy         Initiates a message to buddy \n"
	"talk -i      : Message Index         Initiates a message index (index in ls\n"
	"                                     list)\n"
	"exit         : Logout                Logs off yahoo\n"
	"bell         : Notification          Enable/Disable message arrival notification\n"
	"avail        : Set avail             Sets status to AVAILABLE\n"
	"invis        : Set invis             Sets status to INVISIBLE\n"
	"status       : Status Message        Sets a status message\n"
	"state        : Show State            Shows current yahoo status\n"
	"bash,sh      : Run shell             Switchs to shell, typing exit brings back\n"
	"                                     to vornik\n"
	"ps           : Show contexts         Shows list of chat contexts (a.k.a tabs\n"
	"cls          : Clears Screen         Clear screen\n"
	"touch        : Add a buddy           Adds a buddy to group vornik_grp\n"
	"rm           : Remove buddy          Removes named buddy from friend list\n"
	"auto         : Auto reply            Set a auto-reply message\n"
	"info         : Help                  Displays this help\n"
	"secure       : Secure                Enable secure chat (experimental)\n"
	"reap <id>    : Reap context          Removes a context identified by id\n"
	"**************************************************************************\n";

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// The sizes are compared first because the views need not end in a NUL; strncasecmp then stays
// inside both. "LS" matches "ls", while "l" does not, so commands cannot be abbreviated.
bool same_word(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The words after the command word, taken one after another, and the texts that run to the end of the line.
class arguments {
public:
	// The tail must be empty or begin with the separator that ended the command word, which is how
	// split_command cuts it.
	explicit arguments(std::string_view tail) : tail_(tail) {}

	// The next word, or false when only separators are left.
	bool next(std::string &word)
	{
		size_t b = 0;
		while (b < tail_.size() && is_separator(tail_[b]))
			++b;
		if (b == tail_.size())
			return false;
		size_t e = b;
		while (e < tail_.size() && !is_separator(tail_[e]))
			++e;
		word.assign(tail_.substr(b, e - b));
		// Only the word goes; the separator after it stays at the front for rest() and from_word()
		// to drop. With the tail " 3 -s hi", the first call gives "3" and leaves " -s hi", the
		// second gives "-s" and leaves " hi", and rest() then returns "hi".
		tail_.remove_prefix(e);
		return true;
	}

	// What follows the word just taken and the one separator after it, unchanged.
	std::string rest() const { return std::string(tail_.empty() ? tail_ : tail_.substr(1)); }

	// From the word just taken to the end of the line; the separator after the word, were it a tab, is a blank.
	std::string from_word(const std::string &word) const
	{
		std::string text = word;
		if (!tail_.empty()) {
			text += ' ';
			text.append(tail_.substr(1));
		}
		return text;
	}

private:
	// Empty or starting with a separator at all times, also after a failed next(), which leaves it
	// untouched. It is a view, so the line it was cut from must outlive this object.
	std::string_view tail_;
};

// One row of the command table. The handler is given its own row so that it can print the usage
// text; usage may be null only where the handler never calls usage().
struct command {
	std::string_view word;
	void (*run)(const command &cmd, arguments &args);
	const char *usage;
};

void usage(const command &cmd) { print_attr(ATTR_USAGE, "%s", cmd.usage); }

void run_secure(const command &, arguments &) { print_attr(ATTR_NORMAL, "Secure chat feature disabled. Please re-compile\n"); }

// A bare "reap" passes on an empty string, not null. Only one separator is dropped, so "reap  3"
// with two blanks passes " 3".
void run_reap(const command &, arguments &args)
{
	std::string rest = args.rest();
	vornik_remove_context(rest.data());
}

void run_bell(const command &, arguments &)
{
	cfg.notice = !cfg.notice;
	print_attr(ATTR_NORMAL, cfg.notice ? "Notification enabled\n" : "Notification disabled\n");
}

void run_talk(const command &cmd, arguments &args)
{
	beep();
	std::string word;
	if (!args.next(word))
		return usage(cmd);
	// The option is matched with its exact case, unlike command words. "talk -i 3" goes by index
	// "3"; in "talk bob hi" the id is "bob" and the rest is ignored.
	if (word != "-i")
		return vornik_message_id(word.data());
	if (!args.next(word))
		return usage(cmd);
	vornik_message_index(word.data());
}

void run_info(const command &, arguments &) { vornik_display_help(); }
void run_exit(const command &, arguments &) { yahoo_logout(); }
void run_avail(const command &, arguments &) { vornik_change_state(1); }
void run_invis(const command &, arguments &) { vornik_change_state(0); }
void run_state(const command &, arguments &) { vornik_show_state(); }
void run_shell(const command &, arguments &) { ctrl_z_handler(); }
void run_ps(const command &, arguments &) { vornik_show_context(); }
void run_cls(const command &, arguments &) { vornik_clear(); }

void run_status(const command &, arguments &args)
{
	std::string rest = args.rest();
	vornik_set_statemsg(rest.data());
}

void run_auto(const command &, arguments &args)
{
	std::string rest = args.rest();
	vornik_set_autoreply(rest.data());
}

// Picks one of three views. A word other than "-l" or "-g" is taken as a group index, so "ls 2"
// lists who is online in group 2 and "ls -l 2" lists everyone in it. A null argument means no
// group filter. "-g" accepts nothing after it.
void run_ls(const command &cmd, arguments &args)
{
	std::string word, group;
	bool has_word = args.next(word);
	if (has_word && word == "-l") {
		bool has_group = args.next(group);
		return vornik_listall_buddies(has_group ? group.data() : nullptr);
	}
	if (has_word && word == "-g") {
		if (args.next(group))
			return usage(cmd);
		return vornik_list_groups();
	}
	vornik_listonline_buddies(has_word ? word.data() : nullptr);
}

void run_wall(const command &cmd, arguments &args)
{
	std::string group, word;
	if (!args.next(group) || !args.next(word))
		return usage(cmd);
	// Text that does not start with a number becomes 0 here and is passed on as group 0.
	int number = std::atoi(group.c_str());
	if (word == "-s") {
		// Nothing after "-s" and its separator is a missing message, as is "-s" at the very end.
		std::string msg = args.rest();
		if (msg.empty())
			return usage(cmd);
		return vornik_message_group(number, msg.data(), 1);
	}
	// The second word already belongs to the message, so it is put back in front. "wall 2 hi  all"
	// sends "hi  all" with its inner blanks kept.
	std::string msg = args.from_word(word);
	vornik_message_group(number, msg.data(), 0);
}

void run_touch(const command &cmd, arguments &args)
{
	std::string id;
	if (!args.next(id))
		return usage(cmd);
	vornik_add_buddy(id.data());
}

void run_rm(const command &cmd, arguments &args)
{
	std::string id;
	if (!args.next(id))
		return usage(cmd);
	vornik_remove_buddy(id.data());
}

// What only the server can do is refused while it is out of reach, before anything is changed or sent.
template <void (*run)(const command &, arguments &)>
void needs_server(const command &cmd, arguments &args)
{
	// The wrapped handler is a template argument, so each instance is a plain function that fits
	// the run pointer of the table.
	if (!refuse_unconnected())
		run(cmd, args);
}

// Tested in this order; the first word that matches decides.
constexpr command commands[] = {
	{"secure", run_secure, nullptr},
	{"reap", run_reap, nullptr},
	{"bell", run_bell, nullptr},
	{"talk", run_talk, "Usage : talk <yahoo_id> | -i <index>\n"},
	{"info", run_info, nullptr},
	{"exit", run_exit, nullptr},
	{"avail", needs_server<run_avail>, nullptr},
	{"invis", needs_server<run_invis>, nullptr},
	{"state", run_state, nullptr},
	{"bash", run_shell, nullptr},
	{"sh", run_shell, nullptr},
	{"ps", run_ps, nullptr},
	{"status", needs_server<run_status>, nullptr},
	{"auto", run_auto, nullptr},
	{"cls", run_cls, nullptr},
	{"ls", run_ls, "Usage : ls [([-l] [<group_index] | -g)]\n"},
	{"wall", needs_server<run_wall>, "Usage : wall <group index> [-s] message\n"},
	{"touch", needs_server<run_touch>, "Usage : touch <yahoo_id>\n"},
	{"rm", needs_server<run_rm>, "Usage : rm <yahoo_id>\n"},
};

// The result points into the static table and stays valid for the whole run; null means that no
// entry has this word.
const command *lookup(std::string_view word)
{
	for (const command &c : commands)
		if (same_word(c.word, word))
			return &c;
	return nullptr;
}

} // namespace

// Cuts "  ls -l" into head "  ls", word "ls" and tail " -l". A line of separators alone gives an
// empty word. All three are views into the line given.
command_words split_command(std::string_view line)
{
	size_t b = 0;
	while (b < line.size() && is_separator(line[b]))
		++b;
	size_t e = b;
	while (e < line.size() && !is_separator(line[e]))
		++e;
	return {line.substr(0, e), line.substr(b, e - b), line.substr(e)};
}

// The result is the table's own spelling, so "LS" gives "ls". It can serve as a C string because
// the table's words view whole string literals.
const char *find_command(std::string_view word)
{
	const command *c = lookup(word);
	return c ? c->word.data() : nullptr;
}

void process_commands(char *line)
{
	// The line is the editor's buffer, which the commands may refill; work on a copy.
	std::string copy = line;
	// Everything cut from the line below is a view into this copy, so it has to live until the
	// command has run.
	std::string_view cmdline = copy;
	// In message mode a line is either sent, ends the mode, or, when it starts with "!", runs as a
	// command with the mode left on: "!ls" becomes "ls".
	if (cfg.message_mode) {
		if (sends_as_message(cmdline)) {
			send_msg(copy.data());
			return;
		}
		if (!cmdline.starts_with('!')) {
			cfg.message_mode = 0; // "qq"
			return;
		}
		cmdline.remove_prefix(1);
	}
	std::string stored(cmdline);
	// History gets the line without its "!" and before the lookup, so unknown commands are handed
	// over too.
	vornik_addcmdtohist(stored.data());

	command_words words = split_command(cmdline);
	if (words.word.empty())
		return;
	const command *cmd = lookup(words.word);
	if (!cmd) {
		// The head keeps leading separators, so the error shows the word as it was typed.
		std::string head(words.head);
		vornik_nosuch_command(head.data());
		return;
	}
	arguments args(words.tail);
	cmd->run(*cmd, args);
}

void vornik_display_help()
{
	// Without a connection the text goes to stdout and no curses call is made here.
	if (!cfg.connected) {
		std::fputs(help_string, stdout);
		return;
	}
	werase(stdscr);
	std::vector<page_row> rows;
	std::string_view text = help_string;
	// Each newline ends a row and is left out of it; the text's leading newline gives an empty
	// first row. Text after the last newline would be lost, so help_string must end with one.
	for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
		rows.push_back({ATTR_OTHER, std::string(text.substr(0, nl)), true});
	page_rows(rows);
}

void vornik_nosuch_command(char *cmd)
{
	print_attr(ATTR_OTHER, "\nVornik: %s: command not found. type info for help\n\n", cmd);
}

void vornik_change_state(int seen)
{
	// Values other than 0 and 1 are ignored, as is a call with no session record.
	if (!ylad || (seen != 0 && seen != 1))
		return;
	print_attr(ATTR_NORMAL, seen ? "Setting to available...\n" : "Setting to invisible...\n");
	enum yahoo_status state = seen ? YAHOO_STATUS_AVAILABLE : YAHOO_STATUS_INVISIBLE;
	ylad->status = state;
	yahoo_set_away(ylad->id, state, nullptr, 0);
	copy_cut(st, seen ? "AVAILABLE" : "INVISIBLE");
}

void vornik_show_state()
{
	print_attr(ATTR_NORMAL, "You are currently %s\n", st);
	// The message text outlives a switch to available or invisible, so the status is tested as
	// well before it is shown.
	if (ylad && ylad->msg && ylad->status == YAHOO_STATUS_CUSTOM)
		print_attr(ATTR_NORMAL, "Your status message = %s\n", ylad->msg);
}

void vornik_set_statemsg(char *msg)
{
	if (!msg || !ylad)
		return;
	// The copy is made before the old text is freed, so a msg that points at ylad->msg itself is
	// still readable.
	char *copy = dup_text(msg);
	std::free(ylad->msg);
	ylad->msg = copy;
	ylad->status = YAHOO_STATUS_CUSTOM;
	yahoo_set_away(ylad->id, YAHOO_STATUS_CUSTOM, ylad->msg, 0);
	// The state text stays "AVAILABLE" under a custom status; vornik_show_state adds the message
	// on a line of its own.
	copy_cut(st, "AVAILABLE");
}
