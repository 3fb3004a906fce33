/* zstd's decode side: libzstd's own decoder, linked statically into the
 * stubs that carry it.  Only what the writer makes is taken: one zstd
 * frame of format v1 (magic 28 B5 2F FD), nothing before or after it,
 * never a skippable frame nor the legacy formats libzstd also decodes,
 * a window no larger than the largest block, and exactly the stored
 * size out. */
#include "codecs.h"

#if QELPAK_DECODES_ZSTD

#define ZSTD_STATIC_LINKING_ONLY /* ZSTD_getFrameHeader */
#include <zstd.h>
#include <zstd_errors.h>

#include <stdlib.h>

/* ZSTD_MAGICNUMBER, least significant byte first. */
static const byte zstd_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};

/* The smallest window log that holds a block of `largest` bytes, at
 * least zstd's least (10). */
static int Window_Log(dword largest)
{
    int log = 10;

    while (log < 31 && ((dword)1 << log) < largest)
        log++;
    return log;
}

/* A worker's context: libzstd's, and the window the blocks may use. */
struct Zstd_Context {
    ZSTD_DCtx *dctx;
    int window_log;
};

extern "C" void *Zstd_Begin(dword largest)
{
    struct Zstd_Context *context = (struct Zstd_Context *)malloc(sizeof *context);

    if (!context)
        return 0;
    context->window_log = Window_Log(largest);
    context->dctx = ZSTD_createDCtx();
    if (!context->dctx ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context->dctx, ZSTD_d_windowLogMax, context->window_log))) {
        Zstd_End(context);
        return 0;
    }
    return context;
}

extern "C" enum Block_Fault Zstd_Block(void *context, byte *out, dword stored, const byte *in,
                                        dword compressed)
{
    struct Zstd_Context *own = (struct Zstd_Context *)context;
    ZSTD_frameHeader header;
    size_t frame;
    size_t made;
    dword k;

    if (compressed < sizeof zstd_magic)
        return BLOCK_NOT_A_FRAME;
    for (k = 0; k < sizeof zstd_magic; k++)
        if (in[k] != zstd_magic[k])
            return BLOCK_NOT_A_FRAME;
    /* Exactly one frame: its end is the block's. */
    frame = ZSTD_findFrameCompressedSize(in, compressed);
    if (ZSTD_isError(frame))
        return BLOCK_CORRUPT;
    if (frame != compressed)
        return BLOCK_FRAMES;
    if (ZSTD_getFrameHeader(&header, in, compressed) != 0 || header.frameType != ZSTD_frame)
        return BLOCK_CORRUPT;
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != stored)
        return BLOCK_SIZE;
    /* The one-shot decoder needs no window, and so would not refuse one
     * past the limit: the header is held to it here, as a stream's is. */
    if (header.windowSize > (1ull << own->window_log))
        return BLOCK_WINDOW;
    made = ZSTD_decompressDCtx(own->dctx, out, stored, in, compressed);
    if (ZSTD_isError(made)) {
        switch (ZSTD_getErrorCode(made)) {
        case ZSTD_error_frameParameter_windowTooLarge:
            return BLOCK_WINDOW;
        case ZSTD_error_dstSize_tooSmall:
            return BLOCK_SIZE; /* more than the row says */
        default:
            return BLOCK_CORRUPT;
        }
    }
    return made != stored ? BLOCK_SIZE : BLOCK_OK;
}

extern "C" void Zstd_End(void *context)
{
    struct Zstd_Context *own = (struct Zstd_Context *)context;

    if (own)
        ZSTD_freeDCtx(own->dctx);
    free(own);
}

#endif
