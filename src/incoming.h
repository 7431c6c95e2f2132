// Received messages and notices on the screen: one burst at a time, above the prompt and the half-typed line.
#pragma once

#include "vornik.h"

#include <string_view>

// What a row of a burst is; a received message numbered as its display type.
enum class message_kind : int {
	partner = 1,		// live, from the partner of message mode
	offline = 2,		// kept by the server while the user was away
	other_while_talking = 3, // live, from anyone else in message mode
	other = 4,		// live, outside message mode
	undelivered,		// the server's answer that a message of the user's did not go
	notice,			// an error or the server's word: no message, the whole row in its colour
};

// The attribute of a kind's header; the text after it is normal.
constexpr vornik_attr header_attr(message_kind kind)
{
	switch (kind) {
	case message_kind::partner:
		return ATTR_PARTNER;
	case message_kind::offline:
	case message_kind::undelivered:
		return ATTR_OFFLINE;
	case message_kind::other_while_talking:
	case message_kind::other:
	case message_kind::notice:
		return ATTR_OTHER;
	}
	return ATTR_NORMAL;
}

struct received_message {
	message_kind kind;
	std::string_view header; // ends before the text; an offline header opens its own row
	std::string_view text;	 // ends its row
	std::string_view stamp = {}; // the time before the header, in the normal attribute
};

// A burst is what the event loop reads from the first turn that reads until one that finds nothing
// (or until a key, which edits the line where the prompt stands). The prompt and the line leave the
// screen once, at the first message, and come back at the end; a burst longer than the screen streams
// past curses, as cat would write it.
void incoming_begin();
// Shows one message of the burst, painted before it could scroll off unseen and at the latest after
// a frame. An offline message stands under a prompt of its own.
void incoming_show(const received_message &m);
// Ends the burst; tells whether the prompt and the line were drawn again.
bool incoming_end();

// While a view waits for keys the screen is the view's: received messages are kept, in order, and
// the first burst after the hold shows them, above the prompt that follows the view.
void incoming_hold();
void incoming_release();

// While a command runs, what it prints stands where the editor draws the prompt after it: a row
// shown meanwhile is one more row of that output, with no prompt to take off or put back.
class command_output {
public:
	command_output();
	~command_output();
	command_output(const command_output &) = delete;
	command_output &operator=(const command_output &) = delete;
};

// A text for the user that is no message (an error, the server's word). While curses owns the
// terminal: a row of its own above the prompt, in the colour of notices, control characters spelled
// out. Before curses starts and after it ends: written visibly to plain, followed by plain_end.
void show_notice(std::string_view text, FILE *plain, const char *plain_end = "\n");
