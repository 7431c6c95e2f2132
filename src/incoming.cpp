// A burst of received messages and notices: the prompt taken off once, short bursts drawn through curses, long ones streamed.
#include "incoming.h"

#include "lineview.h"
#include "peertext.h"
#include "terminal.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <curses.h>
#include <term.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrame = std::chrono::milliseconds(10);
constexpr size_t kStreamBuffer = 16 * 1024;

// One row of a burst as it is drawn: start ("\r" or "\n", and the newlines that open the header's
// own row), the stamp, the header in its attribute, the text.
struct shown_line {
	attr_t head_attr = A_NORMAL;
	std::string start, stamp, head, text;
	int rows = 0;
};

int commands_running = 0; // command_output guards alive

// At least as many rows as the text takes: a tab counts as eight cells, a byte above ASCII as one.
int rows_taken(std::string_view text)
{
	int rows = 0;
	size_t cells = 0, cols = COLS > 0 ? static_cast<size_t>(COLS) : 80;
	for (char c : text) {
		if (c == '\n') {
			rows += static_cast<int>(cells / cols) + 1;
			cells = 0;
		} else {
			cells += c == '\t' ? 8 : 1;
		}
	}
	return rows + static_cast<int>(cells / cols) + (cells ? 1 : 0);
}

void draw_line(const shown_line &l)
{
	put_text(A_NORMAL, l.start);
	put_text(A_NORMAL, l.stamp);
	put_text(l.head_attr, l.head);
	put_text(A_NORMAL, l.text);
}

std::string *captured;

int capture(int c)
{
	*captured += static_cast<char>(c);
	return c;
}

const char *capability(const char *name)
{
	char *cap = tigetstr(name);
	return cap == reinterpret_cast<char *>(-1) ? nullptr : cap;
}

// The fewest sequences that switch from the normal attribute (pair 0) to a colour pair, bold or
// reverse, and back: only the colours that differ, and a reset only after bold or reverse. False
// where the terminal lacks what that takes.
bool fewest_switches(attr_t a, std::pair<std::string, std::string> &sw)
{
	const char *setaf = capability("setaf"), *setab = capability("setab"), *sgr0 = capability("sgr0");
	const char *bold = capability("bold"), *rev = capability("rev");
	short fg0, bg0, fg, bg;
	if (!has_colors() || !setaf || !setab || !sgr0 || pair_content(0, &fg0, &bg0) == ERR ||
	    pair_content(static_cast<short>(PAIR_NUMBER(a)), &fg, &bg) == ERR || fg0 < 0 || bg0 < 0 ||
	    (a & ~(A_COLOR | A_BOLD | A_REVERSE)) || ((a & A_BOLD) && !bold) || ((a & A_REVERSE) && !rev))
		return false;
	if (a & A_BOLD)
		sw.first += bold;
	if (a & A_REVERSE)
		sw.first += rev;
	if (fg != fg0 && fg >= 0)
		sw.first += tiparm(setaf, fg);
	if (bg != bg0 && bg >= 0)
		sw.first += tiparm(setab, bg);
	bool reset = a & (A_BOLD | A_REVERSE);
	if (reset)
		sw.second += sgr0;
	if (reset || fg != fg0)
		sw.second += tiparm(setaf, fg0);
	if (reset || bg != bg0)
		sw.second += tiparm(setab, bg0);
	return true;
}

// The terminal's own sequences that switch from the normal attribute to a and back, made once per
// attribute. Curses' idea of the terminal's attribute stays normal, which is where they leave it.
const std::pair<std::string, std::string> &attr_switches(attr_t a)
{
	static std::vector<std::pair<attr_t, std::pair<std::string, std::string>>> made;
	for (const auto &m : made)
		if (m.first == a)
			return m.second;
	std::pair<std::string, std::string> sw;
	if (!fewest_switches(a, sw)) {
		sw = {};
		captured = &sw.first;
		vid_puts(a & ~A_COLOR, static_cast<short>(PAIR_NUMBER(a)), nullptr, capture);
		captured = &sw.second;
		vid_puts(A_NORMAL, 0, nullptr, capture);
	}
	made.push_back({a, std::move(sw)});
	return made.back().second;
}

// Raw newlines, also where the terminal would add the carriage return itself.
void append_rows(std::string &out, std::string_view text)
{
	for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
		out.append(text.substr(0, nl));
		out += "\r\n";
	}
	out.append(text);
}

// A short burst is drawn through curses. A long one streams: its lines go straight to the terminal,
// and the curses screen takes only the last screenful of them, painted afresh when the stream ends
// (curses' own painting of a scrolling screen costs many times that).
class burst {
public:
	void begin()
	{
		if (!open_)
			painted_ = false;
		open_ = true;
	}

	void show(const received_message &m)
	{
		// What curses holds from before the burst (the answer to a line entered in the same turn) is
		// painted first: the burst's rows would otherwise scroll it off before it was ever shown.
		if (!painted_) {
			painted_ = true;
			in_step();
			wrefresh(stdscr);
		}
		if (commands_running > 0) {
			add(getcurx(stdscr) > 0 ? "\n" : "\r", m);
			return;
		}
		// An offline message begins a row of its own below the prompt's, and with nothing typed the
		// prompt is not taken off first; any other header takes the prompt's place, the whole of it,
		// also where the header is shorter.
		bool offline = m.kind == message_kind::offline;
		if (offline)
			put_line_back();
		bool keep_prompt = offline && ix == 0;
		lift(keep_prompt);
		// Where the prompt stood behind other text, the header begins a row rather than overwrite it.
		add(!keep_prompt && getcurx(stdscr) > 0 ? "\n" : "\r", m);
		// Offline messages come once, at login, each under its own prompt.
		if (offline)
			put_line_back();
	}

	bool is_open() const { return open_; }

	bool end()
	{
		if (!open_)
			return false;
		open_ = false;
		return put_line_back();
	}

	// The stream is over: what it wrote goes into curses, whose next paint is a whole one.
	static void end_stream()
	{
		burst &b = the();
		b.streaming_ = false;
		b.flush();
		size_t n = b.ring_.size();
		for (size_t i = 0; i < b.ring_used_; ++i)
			draw_line(b.ring_[(b.ring_next_ + n - b.ring_used_ + i) % n]);
		// The terminal holds what was streamed, which curses has not seen.
		clearok(curscr, TRUE);
	}

	static burst &the()
	{
		static burst b;
		return b;
	}

private:
	// The prompt and line leave the screen once (or stay where they are, with keep_prompt), and the
	// messages go out without them.
	void lift(bool keep_prompt)
	{
		if (lifted_)
			return;
		if (!keep_prompt)
			erase_input_line();
		lifted_ = true;
	}

	// The prompt and line come back below the messages; tells whether they had left.
	bool put_line_back()
	{
		in_step();
		pending_rows_ = 0;
		if (!lifted_)
			return false;
		lifted_ = false;
		drop_prompt();
		if (ix != 0)
			show_input_line();
		return true;
	}

	void add(const char *start, const received_message &m)
	{
		// Streamed lines are kept in the ring; the strings' room is reused from line to line.
		shown_line &line = streaming_ ? next_streamed() : drawn_;
		line.head_attr = attr_bits(header_attr(m.kind));
		// The stamp stands on the header's own row, after the newlines that open it.
		size_t opening = std::min(m.header.find_first_not_of('\n'), m.header.size());
		line.start.assign(start).append(opening, '\n');
		line.stamp.assign(m.stamp);
		line.head.clear();
		add_visible(line.head, m.header.substr(opening));
		line.text.clear();
		add_visible(line.text, indented(m.text));
		line.rows = static_cast<int>(opening) + rows_taken(line.stamp + line.head) + rows_taken(line.text);
		if (streaming_) {
			stream(line);
			return;
		}
		draw_line(line);
		pending_rows_ += line.rows;
		auto now = Clock::now();
		// Painted before a row could scroll off unseen: from there on the burst streams.
		if (pending_rows_ >= LINES - 1 || now - last_out_ >= kFrame) {
			wrefresh(stdscr);
			last_out_ = now;
			if (pending_rows_ >= LINES - 1)
				start_stream();
			pending_rows_ = 0;
		}
	}

	void start_stream()
	{
		streaming_ = true;
		ring_.resize(static_cast<size_t>(std::max(LINES, 1)));
		ring_next_ = ring_used_ = 0;
		curses_behind(end_stream);
		// The stream's attribute switches start from the normal attribute.
		captured = &out_;
		vid_puts(A_NORMAL, 0, nullptr, capture);
	}

	shown_line &next_streamed()
	{
		shown_line &l = ring_[ring_next_];
		ring_next_ = (ring_next_ + 1) % ring_.size();
		ring_used_ = std::min(ring_used_ + 1, ring_.size());
		return l;
	}

	void stream(const shown_line &line)
	{
		const auto &[on, off] = attr_switches(line.head_attr);
		// Every streamed line ends its row, so a carriage return to begin the next is not needed.
		std::string_view start = line.start;
		if (start.starts_with('\r'))
			start.remove_prefix(1);
		append_rows(out_, start);
		out_ += line.stamp;
		out_ += on;
		append_rows(out_, line.head);
		out_ += off;
		append_rows(out_, line.text);
		if (out_.size() >= kStreamBuffer || Clock::now() - last_out_ >= kFrame)
			flush();
	}

	void flush()
	{
		write_past_curses(out_);
		out_.clear();
		last_out_ = Clock::now();
	}

	bool open_ = false;
	bool painted_ = false; // the screen was painted since the burst opened
	bool lifted_ = false; // the prompt and line are off the screen for the burst
	bool streaming_ = false;
	int pending_rows_ = 0; // drawn through curses since the last paint
	Clock::time_point last_out_;
	std::string out_; // streamed bytes not yet written
	// The last streamed lines, one screenful at most (every line takes a row), reused in turn.
	std::vector<shown_line> ring_;
	size_t ring_next_ = 0, ring_used_ = 0;
	shown_line drawn_; // a line drawn through curses
};

// Messages that came while the screen was held, with copies of their texts.
class hold {
public:
	void keep(const received_message &m)
	{
		kept_.push_back({m.kind, std::string(m.header), std::string(m.text), std::string(m.stamp)});
	}

	void show_kept()
	{
		if (on || kept_.empty())
			return;
		std::vector<kept_message> now = std::move(kept_);
		kept_.clear();
		// A session that ended during the hold has no screen left to show them on.
		if (!cfg.poll_loop || isendwin())
			return;
		for (const kept_message &k : now)
			burst::the().show({k.kind, k.header, k.text, k.stamp});
	}

	static hold &the()
	{
		static hold h;
		return h;
	}

	bool on = false;

private:
	struct kept_message {
		message_kind kind;
		std::string header, text, stamp;
	};
	std::vector<kept_message> kept_;
};

} // namespace

void incoming_begin()
{
	burst::the().begin();
	hold::the().show_kept();
}

void incoming_show(const received_message &m)
{
	if (hold::the().on)
		hold::the().keep(m);
	else
		burst::the().show(m);
}

void incoming_hold() { hold::the().on = true; }

void incoming_release() { hold::the().on = false; }

bool incoming_end() { return burst::the().end(); }

command_output::command_output() { ++commands_running; }

command_output::~command_output() { --commands_running; }

void show_notice(std::string_view text, FILE *plain, const char *plain_end)
{
	if (!curses_active()) {
		write_visible(plain, std::string(text).c_str());
		std::fputs(plain_end, plain);
		std::fflush(plain);
		return;
	}
	while (text.ends_with('\n'))
		text.remove_suffix(1);
	std::string row = indented(text);
	bool open = burst::the().is_open();
	incoming_begin();
	incoming_show({message_kind::notice, row, "\n"});
	// Outside the loop's reading (the library called from a command or from the keepalive) no later
	// turn ends this burst soon, so the line comes back now.
	if (!open && incoming_end())
		wrefresh(stdscr);
}
