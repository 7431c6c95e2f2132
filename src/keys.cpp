// The keyboard: bytes put together into keys, and the table of what each key does to the line.
#include "keys.h"

#include "incoming.h"
#include "lineview.h"
#include "stamp.h"
#include "terminal.h"
#include "vkcontext.h"
#include "vkhistory.h"
#include "vornik.h"

#include <cctype>
#include <deque>
#include <string>

namespace {

std::deque<Key> decoded;
std::string partial; // the first bytes of a character still arriving
std::mbstate_t partial_state{};

void decode_byte(unsigned char b)
{
	partial.push_back(static_cast<char>(b));
	wchar_t wc = 0;
	size_t n = std::mbrtowc(&wc, &partial.back(), 1, &partial_state);
	if (n == static_cast<size_t>(-2))
		return;
	if (n == static_cast<size_t>(-1)) {
		// The first byte starts no character; the ones after it may.
		std::string rest = partial.substr(1);
		decoded.push_back({Key::stray, static_cast<unsigned char>(partial[0])});
		partial.clear();
		partial_state = {};
		for (char c : rest)
			decode_byte(static_cast<unsigned char>(c));
		return;
	}
	partial.clear();
	decoded.push_back({Key::character, static_cast<wint_t>(wc)});
}

// One key without modifiers.
Key next_key()
{
	while (decoded.empty()) {
		int r = wgetch(stdscr);
		if (r == ERR)
			return {Key::none, 0};
		if (r >= KEY_MIN) {
			// A key code cuts short a character that never finished.
			for (char c : partial)
				decoded.push_back({Key::stray, static_cast<unsigned char>(c)});
			partial.clear();
			partial_state = {};
			decoded.push_back({Key::code, static_cast<wint_t>(r)});
		} else {
			decode_byte(static_cast<unsigned char>(r));
		}
	}
	Key k = decoded.front();
	decoded.pop_front();
	return k;
}

constexpr Key ch(wint_t c) { return {Key::character, c}; }
constexpr Key ctrl(char c) { return ch(static_cast<wint_t>(c & 0x1f)); }
constexpr Key code(int c) { return {Key::code, static_cast<wint_t>(c)}; }
constexpr Key alt(Key k)
{
	k.alt = true;
	return k;
}
constexpr Key kEscape = ch(27);

bool logged_out() { return !cfg.poll_loop || isendwin(); }

// The actions of the keys; false ends the call of wait_for_input.
bool log_out()
{
	yahoo_logout();
	// Reading on would refresh the screen and so bring curses mode back after the logout.
	return !logged_out();
}
template <void (*edit)()> bool editing()
{
	edit();
	return true;
}
bool complete()
{
	cursor_end();
	tab_handler();
	return true;
}
bool finish_line()
{
	curiter = curindex - 1;
	stamp_sent_line();
	leave_line();
	print_attr(ATTR_NORMAL, "\n");
	if (ix != 0) {
		mbuf[ix] = '\0';
		ix = 0;
		command_output running;
		process_commands(mbuf);
	}
	drop_prompt();
	return false;
}
bool clear_screen()
{
	vornik_clear();
	prompt_again();
	return false;
}
bool leave_message_mode()
{
	if (cfg.message_mode) {
		cfg.message_mode = 0;
		leave_line();
		print_attr(ATTR_NORMAL, "\n");
		prompt_again();
	}
	return false;
}
bool shell()
{
	ctrl_z_handler();
	return true;
}
bool lone_escape()
{
	// The no-key value, which matches no letter.
	handle_alt_combo(static_cast<char>(ERR));
	return true;
}
bool recall()
{
	if (!cfg.message_mode)
		vornik_gethist(0);
	return true;
}
bool nothing() { return true; }
bool resize()
{
	redraw_after_resize();
	return true;
}

struct binding {
	Key key;
	bool (*action)();
};

const binding kKeys[] = {
	{ctrl('C'), log_out},
	{ctrl('H'), editing<bkspace_handler>},
	{ctrl('_'), editing<bkspace_handler>},
	{ch(127), editing<bkspace_handler>},
	{code(KEY_BACKSPACE), editing<bkspace_handler>},
	{code(KEY_DC), editing<delete_under>},
	{ctrl('U'), editing<cut_before>},
	{ctrl('K'), editing<cut_after>},
	{ctrl('W'), editing<cut_word_before>},
	{code(KEY_LEFT), editing<cursor_left>},
	{code(KEY_RIGHT), editing<cursor_right>},
	{code(KEY_HOME), editing<cursor_home>},
	{ctrl('A'), editing<cursor_home>},
	{code(KEY_END), editing<cursor_end>},
	{ctrl('E'), editing<cursor_end>},
	{ctrl('I'), complete},
	{ctrl('J'), finish_line},
	{alt(ctrl('J')), finish_line},
	// Terminals whose terminfo names the keypad's Enter and ^Z deliver them as key codes.
	{code(KEY_ENTER), finish_line},
	{ctrl('L'), clear_screen},
	{ctrl('Q'), leave_message_mode},
	{ctrl('Z'), shell},
	{code(KEY_SUSPEND), shell},
	{kEscape, lone_escape},
	{code(KEY_UP), recall},
	{code(KEY_DOWN), nothing},
	{code(KEY_RESIZE), resize},
};

// Keys without a binding: Alt with another character goes to the contexts, a character or a byte
// that is none into the line; a key code means nothing.
bool unbound(const Key &k)
{
	if (k.kind == Key::code)
		return true;
	if (k.alt) {
		// Only the low byte reaches the contexts, so a wider character would pass for another.
		if (k.kind == Key::character && k.value < 0x80)
			handle_alt_combo(static_cast<char>(k.value));
	} else if (k.kind == Key::character) {
		insert_char(k.value);
	} else {
		char byte = static_cast<char>(k.value & 0xff);
		insert_bytes(&byte, 1);
	}
	return true;
}

bool act(const Key &k)
{
	for (const binding &b : kKeys)
		if (b.key == k)
			return b.action();
	return unbound(k);
}

} // namespace

Key read_key()
{
	Key k = next_key();
	if (k == kEscape) {
		Key next = next_key();
		if (next.kind != Key::none) {
			next.alt = true;
			return next;
		}
	}
	return k;
}

bool wait_for_input()
{
	for (bool read = false;; read = true) {
		Key k = read_key();
		if (k.kind == Key::none)
			return read;
		// Keys edit the line where the prompt stands: a burst of messages ends first.
		incoming_end();
		if (!act(k))
			return true;
	}
}

void handle_alt_combo(char ch)
{
	unsigned char key = static_cast<unsigned char>(ch);
	unsigned char lower = static_cast<unsigned char>(std::tolower(key));
	if (lower == static_cast<unsigned char>(sc.send_cycle))
		vkcycle_context(send_cl);
	else if (lower == static_cast<unsigned char>(sc.recv_cycle))
		vkcycle_context(recv_cl);
	else if (key == '0')
		vkswitch_context('9');
	else if (key >= '1' && key <= '9')
		vkswitch_context(static_cast<char>(key - 1));
}
