/* Interface queries by name and MAC-address text helpers. Result texts are at most 17 characters, held in a
 * buffer of the calling thread per helper, valid until the same thread calls the same helper again. */
#ifndef APP_UTIL_NET_H
#define APP_UTIL_NET_H

#ifdef __cplusplus
extern "C" {
#endif

#define APP_UTIL_MAC_TEXT_SIZE 18

/* 0 or -1. A name longer than 15 characters names no interface. Addresses are in network byte order;
 * ip is written only when the address query succeeds; the result is that of the netmask query. */
int sys_get_ipmask(const char *dev_name, unsigned int *ip, unsigned int *mask);
int sys_get_mac_addr(const char *dev_name, unsigned char *mac);
int sys_get_index(const char *dev_name, int *index);

/* 12 hexadecimal digits, no separators, to 6 bytes; always 0. */
int sys_mac_aton(const char *mac, unsigned char *nmac);
/* 6 bytes to "00:1A:2B:3C:4D:5E". */
const char *mac_xtostr(const unsigned char *mac);
/* Plain, colon or dash MAC text to 6 bytes: 0, or -1 with mac untouched. */
int mac_strtox(const char *a, unsigned char *mac);
/* Upper-case copy of a text of at most 17 characters; a longer one is copied unchanged, cut to 17. */
const char *mac_strtoupper(const char *mac);
/* 12 characters to the upper-case colon form; any other text is copied unchanged, cut to 17. */
const char *mac_strwithcolon(const char *mac);

#ifdef __cplusplus
}
#endif

#endif
