/* Content checksums: CRC-32C (the Castagnoli polynomial, reflected,
 * 0x82F63B78), as iSCSI, ext4 and SCTP use it.  Shared by the stubs, which
 * check what they extract, and the tool, which computes what it stores.
 *
 * Checksum_Update(0, "123456789", 9) == 0xE3069283.  A checksum is
 * continued over the next bytes by passing it back in, so a content read
 * in pieces gets the checksum of the whole. */
#ifndef QELPAK_FORMAT_CHECKSUM_H
#define QELPAK_FORMAT_CHECKSUM_H

#include "layout.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

dword Checksum_Update(dword checksum, const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
