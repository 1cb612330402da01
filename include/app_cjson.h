/* JSON access helpers and additions over cJSON, shared by both programs. */
#ifndef APP_CJSON_H
#define APP_CJSON_H

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Member found without regard to case: its integer (saturated), 1 for true, else 0. */
int cJSON_GetItemNumber(const cJSON *object, const char *string);
/* Member's text when it is a string, else NULL. */
char *cJSON_GetItemString(const cJSON *object, const char *string);
/* 1 when the member (found without regard to case) is exactly true, else 0. */
int cJSON_GetItemBool(const cJSON *object, const char *string);

cJSON *cjson_from_file(const char *conf_file);
cJSON *cJSON_CreateStringLen(const char *string, int len);
void cJSON_AddItemToArrayHead(cJSON *array, cJSON *item);
int cjson_parse_array_string(const cJSON *array, const char **strings, int max);

#define cJSON_AddStringLenToObject(object, name, s, len)                                                               \
    cJSON_AddItemToObject((object), (name), cJSON_CreateStringLen((s), (len)))

#ifdef __cplusplus
}
#endif

#endif
