/* Number-to-text helpers. Each returns a text of at most 63 characters held in a buffer of the calling
 * thread; it stays valid until the same thread calls the same helper again. Never free it. */
#ifndef APP_UTIL_NUM_H
#define APP_UTIL_NUM_H

#ifdef __cplusplus
extern "C" {
#endif

#define APP_UTIL_NUM_TEXT_SIZE 64

const char *int32_to_str(int num);
const char *uint32_to_str(unsigned int num);
const char *uint64_to_str(unsigned long long num);
const char *double_to_str(double num); /* "%.1f" */

#ifdef __cplusplus
}
#endif

#endif
