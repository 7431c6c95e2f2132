// The terminal: curses set-up, colours, the prompt, the shell escape and the line editor.
#include "vornik.h"

char mbuf[kLineSize];
int ix;

void print_attr(vornik_attr, const char *, ...) {}
void write_visible(FILE *, const char *) {}
void init_term() {}
void drop_prompt() {}
void vornik_clear() {}
void ctrl_z_handler() {}
void wait_for_input() {}
void bkspace_handler() {}
void handle_alt_combo(char) {}
void tab_handler() {}
