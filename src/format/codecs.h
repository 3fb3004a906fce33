/* The codecs' decode side, for the block source (block_source.h): one
 * file each (codec_zstd.cpp, codec_deflate.cpp, codec_lzma.cpp), compiled into the builds
 * that decode it (features.h, QELPAK_DECODES_*), each a library's own
 * decoder behind three calls: Begin a context, decode one Block with
 * it, End it.  A worker keeps one context for all the blocks it decodes.  Decode checks the frame as the index must have it
 * (the codec's own frame, exactly one, its window within the largest
 * block) and decodes into `out`, which holds exactly `stored` bytes: a
 * frame that decodes to more or less is damage, never a larger buffer. */
#ifndef QELPAK_FORMAT_CODECS_H
#define QELPAK_FORMAT_CODECS_H

#include "block_source.h"

#if QELPAK_HAS_BLOCKS

#ifdef __cplusplus
extern "C" {
#endif

#if QELPAK_DECODES_ZSTD
/* A context for blocks of at most `largest` stored bytes; null: no memory. */
void *Zstd_Begin(dword largest);
/* BLOCK_OK, or the block's fault (BLOCK_NOT_A_FRAME ... BLOCK_CORRUPT). */
enum Block_Fault Zstd_Block(void *context, byte *out, dword stored, const byte *in, dword compressed);
void Zstd_End(void *context);
#endif

#if QELPAK_DECODES_DEFLATE
void *Deflate_Begin(dword largest);
enum Block_Fault Deflate_Block(void *context, byte *out, dword stored, const byte *in, dword compressed);
void Deflate_End(void *context);
#endif

#if QELPAK_DECODES_LZMA2
void *Lzma_Begin(dword largest);
enum Block_Fault Lzma_Block(void *context, byte *out, dword stored, const byte *in, dword compressed);
void Lzma_End(void *context);
#endif

#ifdef __cplusplus
}
#endif

#endif
#endif
