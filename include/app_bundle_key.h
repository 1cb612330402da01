/* The program's 12 bytes of key material for packed script bundles; the bundle's header adds the last 4.
 * A build setting: bundles made for one build decode only with the same bytes. Override it with
 * -DLCMD_BUNDLE_KEY_BYTES=0x..,0x.. (twelve values). Never log it. */
#ifndef APP_BUNDLE_KEY_H
#define APP_BUNDLE_KEY_H

#ifndef LCMD_BUNDLE_KEY_BYTES
#define LCMD_BUNDLE_KEY_BYTES 0x3c, 0x91, 0x5e, 0x07, 0xd2, 0x48, 0xa6, 0x1f, 0x73, 0xbb, 0x0e, 0x64
#endif

#define LCMD_BUNDLE_KEY_LEN 12

#endif
