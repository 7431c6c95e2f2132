// The command interpreter, the help text and the presence commands.
#include "vornik.h"

const char *help_string = "";
void process_commands(char *) {}
void vornik_display_help() {}
void vornik_nosuch_command(char *) {}
void vornik_change_state(int) {}
void vornik_show_state() {}
void vornik_set_statemsg(char *) {}
