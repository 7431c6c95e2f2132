/* Doubly linked list of untyped items, as the libyahoo2 API has it. */
#ifndef YAHOO_LIST_H
#define YAHOO_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _YList {
	struct _YList *next;
	struct _YList *prev;
	void *data;
} YList;

/* Each returns the list's new head; the items themselves are never freed here. */
YList *y_list_append(YList *list, void *data);
YList *y_list_prepend(YList *list, void *data);
YList *y_list_remove_link(YList *list, const YList *link);
void y_list_free_1(YList *list);
void y_list_free(YList *list);
int y_list_length(const YList *list);

#ifdef __cplusplus
}
#endif

#endif
