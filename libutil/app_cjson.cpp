// JSON access and the additions to cJSON used by both programs.
#include "app_cjson.h"

#include "app_dpi_process.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// cJSON_GetObjectItem matches the name without regard to case; a missing member, a string, null or
// false all give 0.
extern "C" int cJSON_GetItemNumber(const cJSON *object, const char *string)
{
    const cJSON *item = cJSON_GetObjectItem(object, string);
    if (!item)
        return 0;
    // valueint is cJSON's saturated conversion: a huge number never wraps.
    if (cJSON_IsNumber(item))
        return item->valueint;
    if (cJSON_IsTrue(item))
        return 1;
    return 0;
}

extern "C" char *cJSON_GetItemString(const cJSON *object, const char *string)
{
    const cJSON *item = cJSON_GetObjectItem(object, string);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

extern "C" cJSON *cjson_from_file(const char *conf_file)
{
    size_t size = 0;
    // SIZE_MAX - 1 leaves room for the terminator that app_read_file appends; an unreadable or
    // empty file yields NULL without parsing, and the text is freed whatever the parse gives.
    char *buf = app_read_file(conf_file, SIZE_MAX - 1, &size);
    cJSON *root = buf && size > 0 ? cJSON_Parse(buf) : nullptr;
    free(buf);
    return root;
}

static char *cJSON_strndup(const char *str, int len)
{
    if (!str || len < 0)
        return nullptr;
    // Allocated with cJSON_malloc so that cJSON_Delete releases the copy through the matching
    // hook.
    char *copy = static_cast<char *>(cJSON_malloc(static_cast<size_t>(len) + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, str, static_cast<size_t>(len));
    copy[len] = '\0';
    return copy;
}

extern "C" cJSON *cJSON_CreateStringLen(const char *string, int len)
{
    cJSON *item = cJSON_CreateString("");
    if (!item)
        return nullptr;
    // The empty text made by cJSON_CreateString is replaced by the copy; a null string or a
    // negative len leaves valuestring NULL in the item that is returned.
    cJSON_free(item->valuestring);
    item->valuestring = cJSON_strndup(string, len);
    return item;
}

// Keeps cJSON 1.7.15's invariant: the first child's prev points to the last one,
// which is where cJSON_AddItemToArray appends.
static void prefix_object(cJSON *head, cJSON *item)
{
    item->next = head;
    item->prev = head->prev;
    head->prev = item;
}

extern "C" void cJSON_AddItemToArrayHead(cJSON *array, cJSON *item)
{
    if (!array || !item)
        return;
    if (array->child) {
        prefix_object(array->child, item);
    } else {
        item->next = nullptr;
        // A lone child points prev at itself, being both the first and the last.
        item->prev = item;
    }
    array->child = item;
}

extern "C" int cjson_parse_array_string(const cJSON *array, const char **strings, int max)
{
    if (!array)
        return 0;
    int count = cJSON_GetArraySize(array);
    // Elements beyond max are ignored; the texts are borrowed from the array and stay valid only
    // while it lives, and a non-string element ends the call with -1 after the earlier slots were
    // filled.
    if (count > max)
        count = max;
    for (int i = 0; i < count; i++) {
        const cJSON *el = cJSON_GetArrayItem(array, i);
        if (!el || !el->valuestring)
            return -1;
        strings[i] = el->valuestring;
    }
    return count;
}
