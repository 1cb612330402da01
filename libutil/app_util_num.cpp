// Number-to-text helpers. Script states run on several threads, so each helper keeps its result per thread.
#include "app_util_num.h"

#include <cstdio>

namespace {

template <typename T>
const char *format_into(char (&buf)[APP_UTIL_NUM_TEXT_SIZE], const char *fmt, T num)
{
    // Bounded: a longer text is cut to 63 characters.
    if (std::snprintf(buf, sizeof(buf), fmt, num) < 0)
        buf[0] = '\0';
    return buf;
}

}  // namespace

extern "C" const char *int32_to_str(int num)
{
    static thread_local char buf[APP_UTIL_NUM_TEXT_SIZE];
    return format_into(buf, "%d", num);
}

extern "C" const char *uint32_to_str(unsigned int num)
{
    static thread_local char buf[APP_UTIL_NUM_TEXT_SIZE];
    return format_into(buf, "%u", num);
}

extern "C" const char *uint64_to_str(unsigned long long num)
{
    static thread_local char buf[APP_UTIL_NUM_TEXT_SIZE];
    return format_into(buf, "%llu", num);
}

extern "C" const char *double_to_str(double num)
{
    static thread_local char buf[APP_UTIL_NUM_TEXT_SIZE];
    return format_into(buf, "%.1f", num);
}
