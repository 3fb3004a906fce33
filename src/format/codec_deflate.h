/* Deflate blocks (QELPAK_CODEC_DEFLATE): each block is one zlib stream
 * (RFC 1950: header, deflate data, Adler-32), decoded with zlib's inflate.
 * What the Windows stub decodes, since Debian builds no zstd for
 * mingw-w64; the tool decodes it as well. */
#ifndef QELPAK_FORMAT_CODEC_DEFLATE_H
#define QELPAK_FORMAT_CODEC_DEFLATE_H

#include "layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a block did not decode; 0 when it did. */
enum Deflate_Result { DEFLATE_DECODED, DEFLATE_DAMAGED, DEFLATE_NO_MEMORY };

/* Decodes the `compressed` bytes at `in` into exactly `stored` bytes at
 * `out`.  The block must be one zlib stream without a preset dictionary
 * that ends, its Adler-32 matching, exactly at its last byte, having
 * written exactly `stored` bytes: a stream that would write one byte more
 * stops at the buffer's end, and one that ends short, or before its last
 * byte, is damage.  Nothing is written past `out + stored`. */
enum Deflate_Result Deflate_Decode(byte *out, dword stored, const byte *in, dword compressed);

#ifdef __cplusplus
}
#endif

#endif
