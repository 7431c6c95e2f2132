// Conversation contexts and the lists of recent partners.
#pragma once

constexpr int num_context = 10;
extern char **send_cl;
extern char **recv_cl;
extern char **context;

// The index of needle in list, or the last index when it is absent.
int vksearch_cl(char **haystack, const char *needle);
// Moves id to the front of a recent list.
void vkupdate_cl(char **list, const char *id);
// Gives to_id a context slot; called before send_cl is updated for the same message.
void vkupdate_context();
void vkswitch_context(char index);
void vkcycle_context(char **list);
void vornik_show_context();
// Takes id out of the contexts and both recent lists, closing the gaps.
void vornik_remove_context(char *id);
// Where the next walk of a recent list starts; shared by both lists.
extern int vkcycle_position;
