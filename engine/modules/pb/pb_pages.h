/* The paged arrays of pb's type database (pb_pages of pb_schema.h): pages shared between versions by a
 * reference count and copied before a version writes to one that another holds; records appended by id,
 * runs (strings, index words) by offset, open hash tables of uint32 slots. Internal to the builder
 * (pb_store.cpp, pb_schema.cpp): every function may throw std::bad_alloc and calls no Lua.
 *
 * Memory comes from the allocator a (the version's, pb_alloc) and goes back to it with its size: a page
 * knows its bytes, a page table its cap. Every version that holds a page has the same allocator (they are
 * one state's), so the version that drops it last frees it where it came from. */
#ifndef PB_PAGES_H
#define PB_PAGES_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <new>

#include "pb_schema.h"

namespace pb_build {

/* Ids and counts stay below this, clear of PB_NONE. */
const uint32_t k_max_records = 1u << 30;

/* A page of bytes, zeroed when asked (hash slots); records and runs are written whole before they are read. */
char *page_alloc(const pb_alloc &a, size_t bytes, bool zero = false);
/* Drops one hold on the page (NULL is fine): freed with the last. */
void page_drop(const pb_alloc &a, char *page);
uint32_t page_refs(const char *page);
/* Its bytes, its header included. */
size_t page_bytes(const char *page);

/* Appends the page to the table; drops it when the table cannot grow. */
void pages_push(const pb_alloc &a, pb_pages &pp, char *page);
/* pp is a copy of another version's: gives it a table of its own and one more hold on every page. */
void pages_fork(const pb_alloc &a, pb_pages &pp);
void pages_release(const pb_alloc &a, pb_pages &pp);
/* Page i made writable: copied first when another version holds it too. */
char *page_own(const pb_alloc &a, pb_pages &pp, uint32_t i);
/* Checking builds: marks every page of pp as held by a version of generation gen that is current; whether
 * the last page, where a fork of a version of generation gen appends, has no such mark from a later one
 * (pb_db's single writer). Nothing otherwise. */
void pages_mark_current(const pb_pages &pp, uint32_t gen);
bool pages_tail_free(const pb_pages &pp, uint32_t gen);
/* The last page with room for at least `bytes` (at most full, the size of a whole page, unless bytes is
 * more): a page starts small and doubles, so that a small schema takes little memory. It moves when it
 * grows; another version that holds it keeps the old one. */
char *last_page_room(const pb_alloc &a, pb_pages &pp, size_t bytes, size_t full);

/* A first page holds this much, and doubles from there. */
const size_t k_first_page = 512;

/* The slot of record `count` of an array of T (shift: log2 records per page), appended. Appending into a
 * last page that an older version holds is safe: it never reads past its own count. */
template <class T, unsigned shift>
T *record_new(const pb_alloc &a, pb_pages &pp, uint32_t count)
{
    if (count >= k_max_records)
        throw std::bad_alloc();
    size_t full = sizeof(T) << shift;
    if ((count >> shift) == pp.npage)
        pages_push(a, pp, page_alloc(a, std::min(full, std::max(k_first_page, sizeof(T)))));
    APP_ASSERT((count >> shift) + 1 == pp.npage); /* appended to the last page */
    uint32_t at = count & ((1u << shift) - 1);
    return (T *)last_page_room(a, pp, (at + 1) * sizeof(T), full) + at;
}

/* Record id, made writable (it exists: page_own checks its page). */
template <class T, unsigned shift>
T *record_write(const pb_alloc &a, pb_pages &pp, uint32_t id)
{
    return (T *)page_own(a, pp, id >> shift) + (id & ((1u << shift) - 1));
}

/* A run of n units of `unit` bytes (n >= 1); its offset, and its memory in *out (which stays put until the
 * next run is made). */
uint32_t run_new(const pb_alloc &a, pb_pages &pp, unsigned shift, size_t unit, size_t n, void **out);

/* Slot tables: open hash tables of uint32 slots (0: empty), linear probing, a power of two in size. A
 * table is never more than half full, so that a probe, of a lookup or of slot_put, always ends at an empty
 * slot: whoever adds an entry grows the table first (table_size). */

/* Room for n entries at most half full. */
uint32_t table_size(size_t n);
static inline uint32_t slot_get(const pb_pages &pp, uint32_t i)
{
    return *PB_PAGE_ITEM(pp, PB_SLOT_SHIFT, const uint32_t, i);
}
/* The id (slot value - 1) of the first entry from h on, in a table of n slots, that `same` takes; PB_NONE
 * at the first empty slot. */
template <class Same>
uint32_t slot_find(const pb_pages &pp, uint32_t n, uint32_t h, Same same)
{
    for (uint32_t i = h & (n - 1);; i = (i + 1) & (n - 1)) {
        uint32_t v = slot_get(pp, i);
        if (!v)
            return PB_NONE;
        if (same(v - 1))
            return v - 1;
    }
}
/* Puts value in the first free slot from h on, in a table of n slots. */
void slot_put(const pb_alloc &a, pb_pages &pp, uint32_t n, uint32_t h, uint32_t value);
/* A fresh table of n slots (a power of two); the old one is dropped. */
void slots_reset(const pb_alloc &a, pb_pages &pp, uint32_t n);

}  // namespace pb_build

#endif
