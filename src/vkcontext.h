// Conversation contexts and the lists of recent partners.
#pragma once

constexpr int num_context = 10;
extern char **send_cl;
extern char **recv_cl;
extern char **context;

void vkswitch_context(char index);
void vkcycle_context(char **list);
void vornik_show_context();
void vornik_remove_context(char *id);
