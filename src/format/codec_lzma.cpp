/* LZMA2's decode side: liblzma's own raw decoder, linked statically into
 * the stubs that carry it.  A block is one raw LZMA2 stream, no .xz
 * container around it: lzma_raw_buffer_decode with the one filter
 * LZMA_FILTER_LZMA2 whose dict_size is the index's largest block (at
 * least LZMA_DICT_SIZE_MIN, 4 KiB), which no distance within a block can
 * pass.  The stream must end with LZMA2's end marker exactly at the
 * block's end and give exactly the stored size: anything else is damage.
 *
 * liblzma's decoder keeps a dictionary of dict_size beside the output,
 * allocated for the call and freed after it: a block in flight costs
 * about three times its size (Block_Slots counts it). */
#include "codecs.h"

#if QELPAK_DECODES_LZMA2

#include <lzma.h>

#include <stdlib.h>

/* A worker's context: the filter chain, set once. */
struct Lzma_Context {
    lzma_options_lzma options;
    lzma_filter filters[2];
};

extern "C" void *Lzma_Begin(dword largest)
{
    struct Lzma_Context *context = (struct Lzma_Context *)calloc(1, sizeof *context);

    if (!context)
        return 0;
    /* Only the dictionary matters to the decoder; the rest (lc, lp, pb)
     * each chunk's own properties set. */
    context->options.dict_size = largest < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : largest;
    context->filters[0].id = LZMA_FILTER_LZMA2;
    context->filters[0].options = &context->options;
    context->filters[1].id = LZMA_VLI_UNKNOWN;
    return context;
}

extern "C" enum Block_Fault Lzma_Block(void *context, byte *out, dword stored, const byte *in,
                                        dword compressed)
{
    struct Lzma_Context *own = (struct Lzma_Context *)context;
    size_t in_at = 0;
    size_t out_at = 0;

    /* Done only at the end marker; all of the block's bytes taken. */
    switch (lzma_raw_buffer_decode(own->filters, 0, in, &in_at, compressed, out, &out_at, stored)) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        return BLOCK_OUT_OF_MEMORY;
    case LZMA_BUF_ERROR:
        return BLOCK_SIZE; /* more than the row says */
    default:
        return BLOCK_CORRUPT;
    }
    if (in_at != compressed)
        return BLOCK_FRAMES; /* bytes after the end marker */
    return out_at != stored ? BLOCK_SIZE : BLOCK_OK;
}

extern "C" void Lzma_End(void *context) { free(context); }

#endif
