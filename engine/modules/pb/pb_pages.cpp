/* Paged arrays (pb_pages.h). */
#include "pb_pages.h"

#include <string.h>

namespace pb_build {

namespace {

/* Before each page's data; 16 bytes keep the data aligned for any record. */
struct PageHead {
    uint32_t refs;
    uint32_t bytes;
    uint32_t current; /* checking builds: the latest generation of a current version that holds it */
    uint32_t pad;
};

PageHead *head(char *page) { return (PageHead *)(page - sizeof(PageHead)); }
const PageHead *head(const char *page) { return (const PageHead *)(page - sizeof(PageHead)); }

/* Block p of osize bytes (NULL: none yet) made nsize bytes by a's allocator, which leaves p as it was when
 * it refuses. */
void *block_resize(const pb_alloc &a, void *p, size_t osize, size_t nsize)
{
    void *q = a.f(a.ud, p, osize, nsize);
    if (!q)
        throw std::bad_alloc();
    return q;
}

void block_free(const pb_alloc &a, void *p, size_t size)
{
    if (p)
        a.f(a.ud, p, size, 0);
}

}  // namespace

uint32_t page_refs(const char *page) { return head(page)->refs; }
size_t page_bytes(const char *page) { return sizeof(PageHead) + head(page)->bytes; }

/* A page of bytes, zeroed when asked (hash slots); records and runs are written whole before they are read. */
char *page_alloc(const pb_alloc &a, size_t bytes, bool zero)
{
    if (bytes > k_max_records)
        throw std::bad_alloc();
    PageHead *h = (PageHead *)block_resize(a, nullptr, 0, sizeof(PageHead) + bytes);
    if (zero)
        memset(h + 1, 0, bytes);
    h->refs = 1;
    h->bytes = (uint32_t)bytes;
#ifdef APP_ASSERTS
    h->current = 0;
#endif
    return (char *)(h + 1);
}

void page_drop(const pb_alloc &a, char *page)
{
    if (page && --head(page)->refs == 0)
        block_free(a, head(page), page_bytes(page));
}

void pages_push(const pb_alloc &a, pb_pages &pp, char *page)
{
    if (pp.npage == pp.cap) {
        uint32_t cap = pp.cap ? pp.cap * 2 : 4;
        char **t = (char **)a.f(a.ud, pp.page, pp.cap * sizeof(char *), cap * sizeof(char *));
        if (!t) {
            page_drop(a, page);
            throw std::bad_alloc();
        }
        pp.page = t;
        pp.cap = cap;
    }
    pp.page[pp.npage++] = page;
}

/* pp is a copy of another version's: gives it a table of its own and one more hold on every page. */
void pages_fork(const pb_alloc &a, pb_pages &pp)
{
    char **shared = pp.page;
    pp.page = nullptr;
    pp.cap = 0;
    if (!pp.npage)
        return;
    pp.page = (char **)a.f(a.ud, nullptr, 0, pp.npage * sizeof(char *));
    if (!pp.page) {
        pp.npage = 0;
        throw std::bad_alloc();
    }
    pp.cap = pp.npage;
    memcpy(pp.page, shared, pp.npage * sizeof(char *));
    for (uint32_t i = 0; i < pp.npage; i++)
        head(pp.page[i])->refs++;
}

void pages_release(const pb_alloc &a, pb_pages &pp)
{
    for (uint32_t i = 0; i < pp.npage; i++)
        page_drop(a, pp.page[i]);
    block_free(a, pp.page, pp.cap * sizeof(char *));
    memset(&pp, 0, sizeof pp);
}

/* Page i made writable: copied first when another version holds it too. */
char *page_own(const pb_alloc &a, pb_pages &pp, uint32_t i)
{
    APP_ASSERT(i < pp.npage);
    char *page = pp.page[i];
    if (head(page)->refs == 1)
        return page;
    char *copy = page_alloc(a, head(page)->bytes);
    memcpy(copy, page, head(page)->bytes);
    page_drop(a, page);
    pp.page[i] = copy;
    return copy;
}

/* The last page with room for at least `bytes` (at most full, the size of a whole page, unless bytes is
 * more): a page starts small and doubles, so that a small schema takes little memory. It moves when it
 * grows; another version that holds it keeps the old one. */
char *last_page_room(const pb_alloc &a, pb_pages &pp, size_t bytes, size_t full)
{
    APP_ASSERT(pp.npage > 0);
    char *page = pp.page[pp.npage - 1];
    size_t have = head(page)->bytes;
    if (bytes <= have)
        return page;
    size_t size = std::max(bytes, std::min(have * 2, full));
    if (size > k_max_records)
        throw std::bad_alloc();
    if (head(page)->refs == 1) {
        PageHead *h = (PageHead *)block_resize(a, head(page), sizeof(PageHead) + have, sizeof(PageHead) + size);
        h->bytes = (uint32_t)size;
        page = (char *)(h + 1);
    } else {
        char *copy = page_alloc(a, size);
        memcpy(copy, page, have);
        page_drop(a, page);
        page = copy;
    }
    pp.page[pp.npage - 1] = page;
    return page;
}

void pages_mark_current(const pb_pages &pp, uint32_t gen)
{
#ifdef APP_ASSERTS
    for (uint32_t i = 0; i < pp.npage; i++)
        head(pp.page[i])->current = std::max(head(pp.page[i])->current, gen);
#else
    (void)pp;
    (void)gen;
#endif
}

bool pages_tail_free(const pb_pages &pp, uint32_t gen)
{
#ifdef APP_ASSERTS
    return !pp.npage || head(pp.page[pp.npage - 1])->current <= gen;
#else
    (void)pp;
    (void)gen;
    return true;
#endif
}

/* A run of n units of `unit` bytes (n >= 1); its offset, and its memory in *out (which stays put until the
 * next run is made). */
uint32_t run_new(const pb_alloc &a, pb_pages &pp, unsigned shift, size_t unit, size_t n, void **out)
{
    size_t per_page = (size_t)1 << shift;
    if (!pp.npage || pp.tail + n > pp.tail_cap) {
        if (pp.npage >= (1u << (32 - shift)) - 1)
            throw std::bad_alloc();
        size_t cap = std::max(per_page, n);
        pages_push(a, pp,
                   page_alloc(a, n > per_page ? n * unit : std::min(cap * unit, std::max(k_first_page, n * unit))));
        pp.tail = 0;
        pp.tail_cap = (uint32_t)cap;
    }
    uint32_t off = ((pp.npage - 1) << shift) | pp.tail;
    *out = last_page_room(a, pp, (pp.tail + n) * unit, pp.tail_cap * unit) + (size_t)pp.tail * unit;
    pp.tail += (uint32_t)n;
    /* A run longer than a page has it to itself: offsets inside it could not be written. */
    if (n > per_page)
        pp.tail = pp.tail_cap;
    return off;
}

/* Room for n entries at most half full. */
uint32_t table_size(size_t n)
{
    uint32_t size = 8;
    while (size < n * 2)
        size *= 2;
    return size;
}

/* Puts value in the first free slot from h on, in a table of n slots. */
void slot_put(const pb_alloc &a, pb_pages &pp, uint32_t n, uint32_t h, uint32_t value)
{
    uint32_t i = h & (n - 1), probes = 0;
    while (slot_get(pp, i)) {
        APP_ASSERT(++probes < n); /* never full */
        i = (i + 1) & (n - 1);
    }
    *record_write<uint32_t, PB_SLOT_SHIFT>(a, pp, i) = value;
}

/* A fresh table of n slots (a power of two); the old one is dropped. */
void slots_reset(const pb_alloc &a, pb_pages &pp, uint32_t n)
{
    pages_release(a, pp);
    uint32_t per_page = 1u << PB_SLOT_SHIFT;
    for (uint32_t at = 0; at < n; at += per_page)
        pages_push(a, pp, page_alloc(a, sizeof(uint32_t) * std::min(n, per_page), true));
}

}  // namespace pb_build
