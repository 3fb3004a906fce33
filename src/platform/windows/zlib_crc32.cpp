/* zlib's inflate names crc32 for the gzip streams it can read, and with it
 * would bring zlib's CRC-32 tables (13 KB) into the stub.  The stub's
 * inflate never reads one: Deflate_Begin (format/codec_deflate.cpp) opens
 * every block as a zlib stream alone (windowBits 15), whose check is
 * Adler-32.  So this takes the name and is never called (every block's
 * Adler-32 is checked, which the tests of the stub would show failing if
 * zlib asked this instead); its value is not the bytes' CRC-32. */
#include <zlib.h>

extern "C" uLong crc32(uLong crc, const Bytef *buf, uInt len)
{
    (void)buf;
    (void)len;
    return ~crc;
}
