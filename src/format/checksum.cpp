#include "checksum.h"

/* Byte-wise table lookup: the table is made on first use, so that it
 * costs the image nothing. */
static dword checksum_table[256];

static void Make_Checksum_Table(void)
{
    dword value;
    int n;
    int k;

    for (n = 0; n < 256; n++) {
        value = (dword)n;
        for (k = 0; k < 8; k++)
            value = value & 1 ? value >> 1 ^ 0x82F63B78u : value >> 1;
        checksum_table[n] = value;
    }
}

extern "C" dword Checksum_Update(dword checksum, const void *data, size_t size)
{
    const byte *p = (const byte *)data;

    if (!checksum_table[1])
        Make_Checksum_Table();
    checksum = ~checksum;
    while (size--)
        checksum = checksum_table[(checksum ^ *p++) & 0xFF] ^ checksum >> 8;
    return ~checksum;
}
