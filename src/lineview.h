// The prompt and the typed line on the screen: where they stand, drawn again, wrapped and reflowed.
#pragma once

#include <cstddef>
#include <cwchar>

// Appends bytes to the line and shows them, unless they would pass the line's limit or hold a NUL.
void append_bytes(const char *bytes, size_t n);
// A typed character goes into the line in the locale's encoding; one that has none keeps its low byte.
void append_char(wint_t wc);
// Appends the characters of text that fit the line limit whole, and shows them.
void append_input(const char *text);
// Takes the last character off the line and the screen.
void delete_last();
// The prompt and the whole line again after a resize, from where the prompt stood as far as it survived.
void redraw_after_resize();

// The editor knows where the prompt starts, also after the screen has scrolled, so a line that wraps
// over rows stays in step. erase_input_line takes the prompt and the shown line off the screen and
// leaves the cursor where the prompt began; show_input_line, after drop_prompt, draws the whole line.
void erase_input_line();
void show_input_line();
