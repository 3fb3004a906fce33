#include "codec_deflate.h"

#include <zlib.h>

extern "C" enum Deflate_Result Deflate_Decode(byte *out, dword stored, const byte *in, dword compressed)
{
    z_stream stream;
    int status;
    int whole;

    stream.next_in = (Bytef *)in;
    stream.avail_in = compressed;
    stream.next_out = out;
    stream.avail_out = stored;
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    /* 15: the zlib wrapper alone (no gzip, no raw deflate), a window of
     * up to 32 KiB as its header may say. */
    status = inflateInit2(&stream, 15);
    if (status != Z_OK)
        return status == Z_MEM_ERROR ? DEFLATE_NO_MEMORY : DEFLATE_DAMAGED;
    /* One call with all of the block and room for exactly its stored
     * size: with Z_FINISH, inflate keeps no window of its own when the
     * stream ends within the call, so a block costs its two buffers and
     * zlib's state.  A preset dictionary stops it with Z_NEED_DICT. */
    status = inflate(&stream, Z_FINISH);
    whole = status == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
    inflateEnd(&stream);
    if (status == Z_MEM_ERROR)
        return DEFLATE_NO_MEMORY;
    return whole ? DEFLATE_DECODED : DEFLATE_DAMAGED;
}
