/* deflate's decode side (QELPAK_CODEC_DEFLATE): zlib's inflate, linked
 * statically into the Windows stub that carries it (Debian builds no zstd
 * for mingw-w64).  Only what the writer makes is taken: one zlib stream
 * (RFC 1950: its two-byte header, the deflate data, the Adler-32 of what
 * it decodes to), no preset dictionary, nothing behind it, and exactly
 * the stored size out.  deflate's window is at most 32 KiB, within any
 * block the index allows. */
#include "codecs.h"

#if QELPAK_DECODES_DEFLATE

#include <zlib.h>

#include <stdlib.h>

/* The least a zlib stream takes: its header, an empty final block of
 * fixed codes (2 bytes) and the Adler-32. */
#define LEAST_STREAM 8

/* The header's compression method is deflate with a window of at most
 * 32 KiB (CINFO at most 7), its check bits make it a multiple of 31, and
 * it asks for no preset dictionary (FDICT), which no block of ours has. */
static int Is_Zlib_Header(const byte *in)
{
    return (in[0] & 0x0F) == 8 && (in[0] >> 4) <= 7 && ((in[0] << 8) | in[1]) % 31 == 0 && !(in[1] & 0x20);
}

extern "C" void *Deflate_Begin(dword largest)
{
    z_stream *stream = (z_stream *)calloc(1, sizeof *stream);

    (void)largest; /* the window is deflate's, whatever the block */
    /* 15: the zlib wrapper alone, never gzip's or raw deflate. */
    if (stream && inflateInit2(stream, 15) != Z_OK) {
        free(stream);
        return 0;
    }
    return stream;
}

extern "C" enum Block_Fault Deflate_Block(void *context, byte *out, dword stored, const byte *in,
                                           dword compressed)
{
    z_stream *stream = (z_stream *)context;
    int status;

    if (compressed < LEAST_STREAM || !Is_Zlib_Header(in))
        return BLOCK_NOT_A_FRAME;
    if (inflateReset(stream) != Z_OK)
        return BLOCK_CORRUPT;
    stream->next_in = (Bytef *)in;
    stream->avail_in = compressed;
    stream->next_out = out;
    stream->avail_out = stored;
    /* One call with the whole block and room for exactly its stored size.
     * A stream that ends within the call leaves inflate no window to keep:
     * a block costs its two buffers and zlib's state. */
    status = inflate(stream, Z_FINISH);
    if (status == Z_STREAM_END) {
        if (stream->avail_out)
            return BLOCK_SIZE; /* less than the row says */
        return stream->avail_in ? BLOCK_FRAMES : BLOCK_OK;
    }
    if (status == Z_MEM_ERROR)
        return BLOCK_OUT_OF_MEMORY;
    /* Out of room with bytes of the stream left: more than the row says.
     * Out of bytes (a cut stream), a data error or a wrong Adler-32:
     * corrupt. */
    return status == Z_BUF_ERROR && !stream->avail_out && stream->avail_in ? BLOCK_SIZE : BLOCK_CORRUPT;
}

extern "C" void Deflate_End(void *context)
{
    if (context)
        inflateEnd((z_stream *)context);
    free(context);
}

#endif
