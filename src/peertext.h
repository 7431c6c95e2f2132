// Text from the network on a terminal: control characters spelled out, newlines indented, cuts at whole characters.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>
#include <string_view>

// One character as the terminal gets it: its bytes, and its code when they decode in the locale.
struct text_unit {
	size_t len;
	bool valid;
	wchar_t wc;
};
text_unit next_unit(std::string_view s, size_t at);

// Control characters, invisible format characters and bytes that are no character are never sent to
// the terminal as they are.
bool shown_as_is(const text_unit &u);
// How such a character or byte is spelled out: ^[ for C0 and DEL, \x9b for C1 and bytes, <U+202E> above.
std::string spelled(const text_unit &u, unsigned char byte);

// Appends s with its control characters spelled out, newlines and tabs kept.
void add_visible(std::string &out, std::string_view s);
// The same with newlines and tabs spelled out too, for a record that must stay one line (a log line).
void add_one_line(std::string &out, std::string_view s);

// A newline inside a text continues it on the next row, indented, so that it cannot pass for a line
// of its own; a final newline ends the row.
std::string indented(std::string_view text);
// An id in a label stays on one row: its newlines are spelled out like the other controls.
std::string one_row(std::string_view id);

// The longest start of text, at most max_bytes long, that splits no character.
size_t whole_characters(std::string_view text, size_t max_bytes);
// Cuts text to whole characters within max_bytes and returns the columns the rest takes on the screen
// (a byte that is no character takes one).
size_t cut_to_characters(std::string &text, size_t max_bytes);
// Where the last character of text starts, found from the start so that it splits as the echo did.
size_t last_character_start(std::string_view text);
