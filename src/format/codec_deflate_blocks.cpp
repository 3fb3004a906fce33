/* deflate's three calls of codecs.h over zlib's inflate as
 * codec_deflate.cpp gives it (one zlib stream a block, exactly its stored
 * size out), which needs no context of its own: each call of inflate
 * starts afresh. */
#include "codec_deflate.h"
#include "codecs.h"

#if QELPAK_DECODES_DEFLATE

/* Any pointer but null, which would say there was no memory. */
static byte no_context;

extern "C" void *Deflate_Begin(dword largest)
{
    (void)largest; /* deflate's window is at most 32 KiB, within any block */
    return &no_context;
}

extern "C" enum Block_Fault Deflate_Block(void *context, byte *out, dword stored, const byte *in,
                                          dword compressed)
{
    (void)context;
    return Deflate_Decode(out, stored, in, compressed) == DEFLATE_DECODED ? BLOCK_OK : BLOCK_CORRUPT;
}

extern "C" void Deflate_End(void *context) { (void)context; }

#endif
