// The strict boolean lookup of the watch daemon's configuration.
#include "app_cjson.h"

extern "C" int cJSON_GetItemBool(const cJSON *object, const char *string)
{
    // Only the JSON value true counts: 1, "true" and false all read as 0.
    const cJSON *item = cJSON_GetObjectItem(object, string);
    return cJSON_IsTrue(item) ? 1 : 0;
}
