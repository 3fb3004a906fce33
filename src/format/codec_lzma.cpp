/* LZMA2's decode side: liblzma's own raw decoder, linked statically into
 * the stubs that carry it.  A block is one raw LZMA2 stream, no .xz
 * container around it, as lzma_raw_buffer_decode reads it with the one filter
 * LZMA_FILTER_LZMA2 whose dict_size is the index's largest block (at
 * least LZMA_DICT_SIZE_MIN, 4 KiB), which no distance within a block can
 * pass.  The stream must end with LZMA2's end marker exactly at the
 * block's end and give exactly the stored size: anything else is damage.
 *
 * liblzma's decoder keeps a dictionary of dict_size beside the output: a
 * block in flight costs about three times its size (Block_Slots counts
 * it).  Each context holds one decoder, made once by Lzma_Begin on the
 * caller's thread and set up again for every block, which reuses its
 * memory: a worker allocates nothing, as the stub's heap
 * (posix/small_heap.cpp) serves one thread alone. */
#include "codecs.h"

#if QELPAK_DECODES_LZMA2

#include <lzma.h>

#include <stdlib.h>

/* A worker's context: the filter chain and liblzma's decoder. */
struct Lzma_Context {
    lzma_options_lzma options;
    lzma_filter filters[2];
    lzma_stream stream;
};

extern "C" void *Lzma_Begin(dword largest)
{
    struct Lzma_Context *context = (struct Lzma_Context *)calloc(1, sizeof *context);
    const lzma_stream unused = LZMA_STREAM_INIT;

    if (!context)
        return 0;
    /* Only the dictionary matters to the decoder; the rest (lc, lp, pb)
     * each chunk's own properties set. */
    context->options.dict_size = largest < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : largest;
    context->filters[0].id = LZMA_FILTER_LZMA2;
    context->filters[0].options = &context->options;
    context->filters[1].id = LZMA_VLI_UNKNOWN;
    context->stream = unused;
    if (lzma_raw_decoder(&context->stream, context->filters) != LZMA_OK) {
        Lzma_End(context);
        return 0;
    }
    return context;
}

extern "C" enum Block_Fault Lzma_Block(void *context, byte *out, dword stored, const byte *in,
                                        dword compressed)
{
    struct Lzma_Context *own = (struct Lzma_Context *)context;
    lzma_stream *stream = &own->stream;
    lzma_ret result;

    /* The same chain again: liblzma resets the decoder in the memory it
     * has, the dictionary of the same size included. */
    result = lzma_raw_decoder(stream, own->filters);
    if (result != LZMA_OK)
        return result == LZMA_MEM_ERROR ? BLOCK_OUT_OF_MEMORY : BLOCK_CORRUPT;
    stream->next_in = in;
    stream->avail_in = compressed;
    stream->next_out = out;
    stream->avail_out = stored;
    /* One call: with room for exactly the stored size, the end marker
     * behind the last byte is read in the same call. */
    result = lzma_code(stream, LZMA_FINISH);
    switch (result) {
    case LZMA_STREAM_END:
        if (stream->avail_in != 0)
            return BLOCK_FRAMES; /* bytes after the end marker */
        return stream->avail_out != 0 ? BLOCK_SIZE : BLOCK_OK;
    case LZMA_OK:
        /* Stopped short of the end marker: at the output's end, more to
         * decode than the row says; at the input's, no end marker. */
        return stream->avail_in != 0 ? BLOCK_SIZE : BLOCK_CORRUPT;
    case LZMA_MEM_ERROR:
        return BLOCK_OUT_OF_MEMORY;
    default:
        return BLOCK_CORRUPT;
    }
}

extern "C" void Lzma_End(void *context)
{
    struct Lzma_Context *own = (struct Lzma_Context *)context;

    if (own)
        lzma_end(&own->stream);
    free(own);
}

#endif
