/* An intrusive, circular, doubly linked list. A head is a list_head outside any record; an empty list is a
 * head linked to itself. Nothing here locks or allocates: the owner of a list guards it.
 * A removed entry keeps the poison values in its links until it is freed, so a second removal or a walk
 * from a removed entry faults at a recognisable address instead of corrupting the list. */
#ifndef APP_LIST_H
#define APP_LIST_H

#include <stddef.h>

#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

struct list_head {
    struct list_head *next, *prev;
};

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define list_entry(ptr, type, member) container_of(ptr, type, member)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    list->next = list;
    list->prev = list;
}

static inline void __list_add(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
    next->prev = new_;
    new_->next = next;
    new_->prev = prev;
    prev->next = new_;
}

/* Appends new_ at the end, just before the head. */
static inline void list_add_tail(struct list_head *new_, struct list_head *head) { __list_add(new_, head->prev, head); }

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

static inline void list_del(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}

static inline int list_empty(const struct list_head *head) { return head->next == head; }

/* Every record from the first; pos is a pointer to the record type. */
#define list_for_each_entry(pos, head, member)                                                                         \
    for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head);                             \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))

/* The same with the successor saved in n, so that pos may be removed during the walk. */
#define list_for_each_entry_safe(pos, n, head, member)                                                                 \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),                                                     \
        n = list_entry(pos->member.next, __typeof__(*pos), member);                                                    \
         &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

#endif
