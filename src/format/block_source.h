/* The stored stream of a compressed archive (layout.h), as a byte source:
 * the record reader reads it exactly as it reads a stored archive, from
 * offset 0 (the directory record) on, while the blocks under it are
 * decoded, on worker threads where the host gives them, ahead of the
 * reader and handed out in order.  Every block is checked before it is
 * decoded (its checksum, its codec's frame) and after (exactly its
 * stored size): a block that fails ends the stream where it begins, as a
 * cut archive ends, and the source says why.  Memory is bounded by the
 * blocks in flight, each at most the index's largest stored size. */
#ifndef QELPAK_FORMAT_BLOCK_SOURCE_H
#define QELPAK_FORMAT_BLOCK_SOURCE_H

#include "byte_source.h"

#if QELPAK_HAS_SOURCE_OPERATIONS

/* The index as read and checked. */
struct Block_Index {
    dword codec;
    dword largest;
    dword count;
    File_Offset stored_length;
    File_Offset index_offset;
    File_Offset data_offset;
};

/* Why a stream of blocks could not be opened or read on. */
enum Block_Fault {
    BLOCK_OK,
    BLOCK_READ_FAILED,     /* the file could not be read */
    BLOCK_DAMAGED_INDEX,   /* the index does not hold together */
    BLOCK_UNKNOWN_CODEC,   /* a codec this build does not decode */
    BLOCK_DAMAGED,         /* a block's checksum or frame is not as the index says */
    BLOCK_CUT,             /* the file ends inside a block */
    BLOCK_OUT_OF_MEMORY
};

struct Block_State; /* the decoder's own, opaque */

struct Block_Source {
    struct Byte_Source source; /* what the readers read: the stored stream */
    struct Byte_Source *file;  /* the file under it, which it closes */
    struct Block_Index index;
    enum Block_Fault fault;    /* the first fault met, BLOCK_OK while none */
    dword fault_block;         /* the block it was met at, 0 first */
    struct Block_State *state;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Reads and checks the index at `index_offset` of `file` and the lead
 * byte at `data_offset`; returns the stored stream at offset 0, or null
 * with `blocks->fault` set (and `file` left open: the caller closes it).
 * `workers` is the most threads to decode on (0 or 1: on the caller's
 * thread). */
struct Byte_Source *Block_Source_Open(struct Block_Source *blocks, struct Byte_Source *file,
                                      File_Offset index_offset, File_Offset data_offset,
                                      unsigned workers);

/* Words for a fault, for the message that follows the walk's own. */
const char *Block_Fault_Text(enum Block_Fault fault);

#ifdef __cplusplus
}
#endif

#endif
#endif
