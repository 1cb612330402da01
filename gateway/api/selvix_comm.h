/* Basic types of the gateway API, shared by the library and its callers (C and C++). */
#ifndef SELVIX_COMM_H
#define SELVIX_COMM_H

#ifndef _BYTE
#define _BYTE
/* Each guard lets another header that defines the same name with the same guard coexist with this
   one. */
typedef unsigned char BYTE;
#endif

#ifndef _INT32
#define _INT32
typedef int INT32;
#endif

#ifndef _CHAR
#define _CHAR
typedef char CHAR;
#endif

#ifndef _VOID
#define _VOID
typedef void VOID;
#endif

#ifndef _LPVOID
#define _LPVOID
typedef void *LPVOID;
#endif

#ifndef _WORD
#define _WORD
typedef unsigned short WORD;
#endif

#ifndef _DWORD
#define _DWORD
typedef unsigned int DWORD;
#endif

#ifndef _INT16
#define _INT16
typedef short INT16;
#endif

#ifndef _BOOL
#define _BOOL
typedef int BOOL;
#endif

#ifndef UINT16
/* These are macros rather than typedefs, so #ifndef detects only an earlier macro of the same
   name, not a typedef. */
#define UINT16 unsigned short
#endif
#ifndef UINT32
#define UINT32 unsigned int
#endif
#ifndef UINT64
#define UINT64 unsigned long long
#endif
#ifndef gboolean
#define gboolean int
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef STRING
#define STRING char
#endif
#ifndef DOUBLE
#define DOUBLE double
#endif
#ifndef FLOAT
#define FLOAT float
#endif

/* Layout checks that both sides of the library boundary compile. */
#ifdef __cplusplus
#define SELVIX_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
/* _Static_assert is the C11 form; C++ builds use static_assert. */
#define SELVIX_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif

/* The byte sizes and offsets checked in the record headers depend on these widths holding on both
   sides. */
SELVIX_LAYOUT_CHECK(sizeof(BYTE) == 1 && sizeof(INT32) == 4 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 &&
                        sizeof(UINT64) == 8,
                    "gateway API scalar widths");

#endif
