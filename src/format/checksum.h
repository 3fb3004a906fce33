/* Content checksums: CRC-32C (the Castagnoli polynomial, reflected,
 * 0x82F63B78), as iSCSI, ext4 and SCTP use it.  Shared by the stubs, which
 * check what they extract, and the tool, which computes what it stores.
 *
 * Checksum_Update(0, "123456789", 9) == 0xE3069283.  A checksum is
 * continued over the next bytes by passing it back in, so a content read
 * in pieces gets the checksum of the whole.
 *
 * On x86-64 with SSE4.2 (looked up once, at the first call) the
 * processor's crc32 instruction does the work, about 20 times faster than
 * the table; elsewhere, and in the 16-bit stub, a byte-wise table does. */
#ifndef QELPAK_FORMAT_CHECKSUM_H
#define QELPAK_FORMAT_CHECKSUM_H

#include "layout.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

dword Checksum_Update(dword checksum, const void *data, size_t size);

/* The same by table lookup alone, as every host can: what Checksum_Update
 * falls back on where the processor has no instruction for it. */
dword Checksum_Update_Portable(dword checksum, const void *data, size_t size);

/* Whether Checksum_Update uses the processor's own instruction here. */
int Checksum_Has_Hardware(void);

#ifdef __cplusplus
}
#endif

#endif
