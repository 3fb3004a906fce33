/* The stored stream of a compressed archive (layout.h), as a byte source:
 * the record reader reads it exactly as it reads a stored archive, from
 * offset 0 (the directory record) on, while the blocks under it are
 * decoded, on worker threads where the host gives them, ahead of the
 * reader and handed out in order.  Every block is checked before it is
 * decoded (its checksum, its codec's frame) and after (exactly its
 * stored size): a block that fails ends the stream where it begins, as a
 * cut archive ends, and the source says why.  What a worker finds ahead
 * of the reader counts only once the reader gets there, so the stream is
 * the same, byte for byte and fault for fault, on any number of threads.
 *
 * The file under the source is read on the caller's thread alone (the
 * entry table's reader shares it); workers only check and decode bytes
 * already read.
 *
 * Memory: the blocks in flight, each a slot of the index's largest stored
 * size and the most a block of it may take compressed
 * (QELPAK_BLOCK_COMPRESSED_MAX), plus one codec context a worker.  At
 * most min(workers + 1, QELPAK_BLOCKS_IN_FLIGHT) slots (the one the reader
 * reads, and one a thread; one in all for a single worker, which
 * decodes on the caller's thread), and no more than fit
 * a budget of 100 MiB where blocks are at most 16 MiB (6 slots of 8 MiB
 * blocks, 3 of 16 MiB), of 224 MiB above (3 of 32 MiB, 1 of 64 MiB; LZMA2's, with its
 * dictionary, 2 of 32 MiB): Block_Slots; and never more slots than
 * blocks. */
#ifndef QELPAK_FORMAT_BLOCK_SOURCE_H
#define QELPAK_FORMAT_BLOCK_SOURCE_H

#include "byte_source.h"

#if QELPAK_HAS_BLOCKS

#define QELPAK_BLOCKS_IN_FLIGHT 8
#define QELPAK_BLOCKS_BUDGET_SMALL (100u << 20) /* blocks of at most 16 MiB: three of 16 */
#define QELPAK_BLOCKS_BUDGET_LARGE (224u << 20) /* larger blocks */

/* What a host gives to decode on more than one thread, and the memory to
 * decode into: null in a world
 * that has none (DOS, the simulated and the fuzzing disks), which then
 * decodes on the caller's thread.  A monitor is a mutex with one
 * condition; `wake` wakes every thread waiting on it.  Each operation of
 * a monitor is called with the monitor itself. */
struct Block_Threads {
    /* How many threads run at once here: the processors this process
     * may use, at least 1. */
    unsigned (*processors)(const struct Block_Threads *self);
    /* Starts `run(argument)` on a thread of its own; null when it cannot. */
    void *(*start)(const struct Block_Threads *self, void (*run)(void *argument), void *argument);
    /* Waits for a thread that `start` gave to end, and forgets it. */
    void (*join)(const struct Block_Threads *self, void *thread);
    /* A new monitor; null when there is no memory for one. */
    void *(*monitor)(const struct Block_Threads *self);
    void (*enter)(void *monitor);
    void (*leave)(void *monitor);
    /* Leaves the monitor, waits for a wake (or wakes spuriously), enters. */
    void (*wait)(void *monitor);
    void (*wake)(void *monitor);
    void (*end)(void *monitor);
    /* Null: malloc and free.  `size` bytes for a slot, which the host may
     * back with large pages: each byte a block decodes to is written once,
     * and where a page fault every 4 KiB costs more than the decoding (in
     * a virtual machine), large pages save most of it.  Null when there
     * is no memory; `give` takes back what `take` gave, of its size. */
    void *(*take)(const struct Block_Threads *self, size_t size);
    void (*give)(const struct Block_Threads *self, void *memory, size_t size);
};

/* The index as read and checked. */
struct Block_Index {
    dword codec;
    dword largest;
    dword count;
    unsigned long long stored_length;
    File_Offset index_offset;
    File_Offset data_offset;
    /* The file offset behind the last block whole in the file: the
     * archive's end, or less when the file is cut. */
    unsigned long long file_length;
};

/* Why a stream of blocks could not be opened or read on, in the order
 * Block_Source_Open checks.  Block_Fault_Text has the words. */
enum Block_Fault {
    BLOCK_OK,
    BLOCK_READ_FAILED,     /* the file could not be read: the host's reason tells why */
    BLOCK_OUT_OF_MEMORY,
    BLOCK_DAMAGED_INDEX,   /* the index does not hold together */
    BLOCK_UNKNOWN_CODEC,   /* a codec this build does not decode */
    BLOCK_NO_LEAD,         /* no QELPAK_BLOCKS_LEAD at data_offset */
    /* Of one block, `fault_block`: */
    BLOCK_CUT,             /* the file ends inside it */
    BLOCK_CHECKSUM,        /* its bytes are not those the index's checksum is of */
    BLOCK_NOT_A_FRAME,     /* it does not begin with the codec's frame (zstd: v1 magic) */
    BLOCK_FRAMES,          /* it is not exactly one frame */
    BLOCK_WINDOW,          /* its frame needs a window larger than the index's largest block */
    BLOCK_SIZE,            /* it decodes (or its header says it does) to another size than its row's */
    BLOCK_CORRUPT          /* the codec found its frame corrupt */
};

struct Block_State; /* the decoder's own, opaque */

struct Block_Source {
    struct Byte_Source source; /* what the readers read: the stored stream */
    struct Byte_Source *file;  /* the file under it, which it closes */
    struct Block_Index index;
    /* The first fault the reader met, BLOCK_OK while none; a fault of a
     * block shows once the reader reaches the block, whose first stored
     * byte is then the stream's end. */
    enum Block_Fault fault;
    dword fault_block;         /* the block it was met at, 0 first */
    struct Block_State *state;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Reads and checks the index at `index_offset` of `file` and the lead
 * byte at `data_offset`: magic, version, length, closing checksum, a
 * codec this build decodes, 0 < largest <= QELPAK_BLOCK_MAX, at least one
 * block, each row's sizes (neither 0, stored at most `largest`,
 * compressed at most QELPAK_BLOCK_COMPRESSED_MAX of it), the stored sizes
 * adding up to the stored length, the compressed ones to no less than the
 * file holds behind the lead byte (more: the file is cut, and the stream
 * ends at the first block not whole in it, BLOCK_CUT).  Returns the
 * stored stream at offset 0, or null with `blocks->fault` set (and
 * `file` left open: the caller closes it).  `threads` (null: none) are
 * the host's, `workers` the most to decode on (0 or 1: all on the
 * caller's thread; the walk gives the host's processors). */
struct Byte_Source *Block_Source_Open(struct Block_Source *blocks, struct Byte_Source *file,
                                      File_Offset index_offset, File_Offset data_offset,
                                      const struct Block_Threads *threads, unsigned workers);

/* The slots in flight for blocks of `codec` (QELPAK_CODEC_*) of `largest`
 * stored bytes and `workers` threads: at least 1.  An LZMA2 block also
 * holds liblzma's dictionary of `largest` bytes while it decodes, which
 * counts as a third buffer of its slot. */
unsigned Block_Slots(dword codec, dword largest, unsigned workers);

/* Words for a fault, for the reason line that follows the walk's own
 * message: "the block index is damaged", "its checksum does not match
 * the index". */
const char *Block_Fault_Text(enum Block_Fault fault);

/* The whole reason for the source's fault into `text` (`size` bytes, at
 * least 64), e.g. "block 3 of 12 is damaged: its checksum does not match
 * the index" (blocks counted from 1); returns `text`. */
const char *Block_Fault_Describe(const struct Block_Source *blocks, char *text, unsigned size);

#ifdef __cplusplus
}
#endif

#endif
#endif
