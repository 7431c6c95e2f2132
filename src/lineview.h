// The prompt and the typed line on the screen: where they stand, drawn again, wrapped and reflowed.
#pragma once

#include <cstddef>
#include <cwchar>

// The line is edited at its edit point, where the terminal's cursor stands. Typing inserts there;
// Enter, the recall and a fresh line leave the point at the end.

// Inserts bytes at the edit point and shows them, unless they would pass the line's limit or hold a NUL.
void insert_bytes(const char *bytes, size_t n);
// A typed character goes into the line in the locale's encoding; one that has none keeps its low byte.
void insert_char(wint_t wc);
// Inserts the characters of text that fit the line limit whole, and shows them.
void append_input(const char *text);
// Takes the character under the edit point off the line; at the end, the one before it.
void delete_under();
// Ctrl-U, Ctrl-K: the text before or after the edit point; Ctrl-W: the blanks and the word before it.
void cut_before();
void cut_after();
void cut_word_before();
// The edit point a whole character (a wide one, or one with marks of no width) left or right, or to
// the start or end of the line.
void cursor_left();
void cursor_right();
void cursor_home();
void cursor_end();
// The prompt and the whole line again after a resize, from where the prompt stood as far as it survived.
void redraw_after_resize();

// The editor knows where the prompt starts, also after the screen has scrolled, so a line that wraps
// over rows stays in step. erase_input_line takes the prompt and the shown line off the screen and
// leaves the cursor where the prompt began; show_input_line, after drop_prompt, draws the whole line
// and puts the cursor at the edit point.
void erase_input_line();
void show_input_line();
// Output that follows the line starts behind its end; the edit point stays where it was.
void leave_line();
// A fresh prompt with the whole line behind it, as after output that took the line's place.
void prompt_again();
