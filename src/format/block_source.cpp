#include "block_source.h"

#if QELPAK_HAS_BLOCKS

#include "checksum.h"
#include "codecs.h"
#include "entry_table.h"

#include <stdlib.h>
#include <string.h>

static const byte index_magic[QELPAK_INDEX_MAGIC_SIZE] = {QELPAK_INDEX_MAGIC_BYTES};

/* Rows of the index read at a time: the index stays in the file, read
 * again where a position goes back, so that its size costs no memory. */
#define ROWS_AT_ONCE 64

/* One block as its row and the rows before it place it. */
struct Block_Row {
    unsigned long long file_at;   /* of its first compressed byte */
    unsigned long long stored_at; /* of its first stored byte in the stream */
    dword compressed;
    dword stored;
    dword checksum;
};

enum Slot_Stage {
    SLOT_FREE,
    SLOT_READ,     /* its compressed bytes are in, for a worker to take */
    SLOT_DECODING, /* a worker (or the reader) has it */
    SLOT_DONE      /* decoded, or its fault known */
};

struct Slot {
    struct Block_Row row;
    dword block;
    enum Slot_Stage stage;
    enum Block_Fault fault;
    byte *stored;     /* `largest` bytes */
    byte *compressed; /* QELPAK_BLOCK_COMPRESSED_MAX(largest) bytes */
};

struct Worker {
    struct Block_State *state;
    void *context; /* the codec's */
    void *thread;
};

struct Block_State {
    struct Block_Source *blocks;
    const struct Block_Threads *threads;
    void *monitor; /* null: everything on the caller's thread */
    int stopping;
    unsigned slot_count;
    unsigned worker_count;
    struct Slot slots[QELPAK_BLOCKS_IN_FLIGHT];
    /* The threads' workers, then the reader's own context. */
    struct Worker workers[QELPAK_BLOCKS_IN_FLIGHT];
    void *reader_context;

    /* The blocks in flight, [first, next): block b in slot b % slot_count. */
    dword first;
    dword next;
    /* The blocks whole in the file: those from here on are cut. */
    dword whole;

    /* The reader: its window is over block `current`'s slot while
     * `windowed`; else it stands at `position`. */
    int windowed;
    dword current;
    unsigned long long position;
    /* The stream's end: the stored length, or the first stored byte of
     * the first block whose fault the reader met. */
    unsigned long long limit;
    /* Where the blocks whole in the file end, in the stream. */
    unsigned long long whole_end;
    int failed;

    /* The index's rows, read a few at a time: `cursor` is the row of
     * block `cursor_block`, whose raw bytes lie in `rows` from block
     * `rows_first` on (`rows_count` of them). */
    struct Block_Row cursor;
    dword cursor_block;
    dword rows_first;
    dword rows_count;
    byte rows[ROWS_AT_ONCE * QELPAK_INDEX_ROW_SIZE];
};

static void Enter(struct Block_State *state)
{
    if (state->monitor)
        state->threads->enter(state->monitor);
}

static void Leave(struct Block_State *state)
{
    if (state->monitor)
        state->threads->leave(state->monitor);
}

/* A slot's memory, from the host where it gives it. */
static byte *Take(const struct Block_State *state, size_t size)
{
    const struct Block_Threads *threads = state->threads;

    return (byte *)(threads && threads->take ? threads->take(threads, size) : malloc(size));
}

static void Give(const struct Block_State *state, byte *memory, size_t size)
{
    const struct Block_Threads *threads = state->threads;

    if (!memory)
        return;
    if (threads && threads->give)
        threads->give(threads, memory, size);
    else
        free(memory);
}

static unsigned long long Read_Quad(const byte *p) { return Read_Dword(p) | (unsigned long long)Read_Dword(p + 4) << 32; }

/* `size` bytes at `at` of the file; 0 when they are not all there. */
static int Read_File(struct Byte_Source *file, unsigned long long at, byte *data, size_t size)
{
    return Source_Position(file, (File_Offset)at) == 0 && Source_Read(file, data, size) == size;
}

static int Row_Sound(dword largest, dword compressed, dword stored)
{
    return compressed != 0 && stored != 0 && stored <= largest && compressed <= QELPAK_BLOCK_COMPRESSED_MAX(stored);
}

/* --- The index's rows ------------------------------------------------ */

/* The raw row of block `b` into the cursor (its offsets already set);
 * 0 when it cannot be read, or is no longer as the index was checked. */
static int Load_Row(struct Block_State *state, dword b)
{
    struct Block_Source *blocks = state->blocks;
    const byte *p;
    dword want;

    if (b < state->rows_first || b >= state->rows_first + state->rows_count) {
        want = blocks->index.count - b < ROWS_AT_ONCE ? blocks->index.count - b : ROWS_AT_ONCE;
        state->rows_count = 0;
        if (!Read_File(blocks->file,
                       (unsigned long long)blocks->index.index_offset + QELPAK_INDEX_HEADER_SIZE +
                           (unsigned long long)b * QELPAK_INDEX_ROW_SIZE,
                       state->rows, (size_t)want * QELPAK_INDEX_ROW_SIZE)) {
            Source_Clear(blocks->file);
            return 0;
        }
        state->rows_first = b;
        state->rows_count = want;
    }
    p = state->rows + (b - state->rows_first) * QELPAK_INDEX_ROW_SIZE;
    state->cursor.compressed = Read_Dword(p);
    state->cursor.stored = Read_Dword(p + 4);
    state->cursor.checksum = Read_Dword(p + 8);
    state->cursor_block = b;
    return Row_Sound(blocks->index.largest, state->cursor.compressed, state->cursor.stored);
}

static int Rewind_Rows(struct Block_State *state)
{
    state->cursor.file_at = (unsigned long long)state->blocks->index.data_offset + 1;
    state->cursor.stored_at = 0;
    return Load_Row(state, 0);
}

static int Next_Row(struct Block_State *state)
{
    state->cursor.file_at += state->cursor.compressed;
    state->cursor.stored_at += state->cursor.stored;
    return Load_Row(state, state->cursor_block + 1);
}

/* The cursor at block `b` (< count). */
static int Row_Of(struct Block_State *state, dword b)
{
    if (b < state->cursor_block && !Rewind_Rows(state))
        return 0;
    while (state->cursor_block < b)
        if (!Next_Row(state))
            return 0;
    return 1;
}

/* The cursor at the block holding stored byte `at` (< stored length). */
static int Row_Holding(struct Block_State *state, unsigned long long at)
{
    if (at < state->cursor.stored_at && !Rewind_Rows(state))
        return 0;
    while (at >= state->cursor.stored_at + state->cursor.stored)
        if (!Next_Row(state))
            return 0;
    return 1;
}

/* --- Decoding -------------------------------------------------------- */

static enum Block_Fault Decode(dword codec, void *context, struct Slot *slot)
{
    const struct Block_Row *row = &slot->row;

    if (Checksum_Update(0, slot->compressed, row->compressed) != row->checksum)
        return BLOCK_CHECKSUM;
#if QELPAK_DECODES_ZSTD
    if (codec == QELPAK_CODEC_ZSTD)
        return Zstd_Block(context, slot->stored, row->stored, slot->compressed, row->compressed);
#endif
#if QELPAK_DECODES_DEFLATE
    if (codec == QELPAK_CODEC_DEFLATE)
        return Deflate_Block(context, slot->stored, row->stored, slot->compressed, row->compressed);
#endif
#if QELPAK_DECODES_LZMA2
    if (codec == QELPAK_CODEC_LZMA2)
        return Lzma_Block(context, slot->stored, row->stored, slot->compressed, row->compressed);
#endif
    (void)context;
    return BLOCK_CORRUPT;
}

static void *Begin_Codec(dword codec, dword largest)
{
#if QELPAK_DECODES_ZSTD
    if (codec == QELPAK_CODEC_ZSTD)
        return Zstd_Begin(largest);
#endif
#if QELPAK_DECODES_DEFLATE
    if (codec == QELPAK_CODEC_DEFLATE)
        return Deflate_Begin(largest);
#endif
#if QELPAK_DECODES_LZMA2
    if (codec == QELPAK_CODEC_LZMA2)
        return Lzma_Begin(largest);
#endif
    (void)largest;
    return 0;
}

static void End_Codec(dword codec, void *context)
{
    if (!context)
        return;
#if QELPAK_DECODES_ZSTD
    if (codec == QELPAK_CODEC_ZSTD)
        Zstd_End(context);
#endif
#if QELPAK_DECODES_DEFLATE
    if (codec == QELPAK_CODEC_DEFLATE)
        Deflate_End(context);
#endif
#if QELPAK_DECODES_LZMA2
    if (codec == QELPAK_CODEC_LZMA2)
        Lzma_End(context);
#endif
}

static struct Slot *Slot_Of(struct Block_State *state, dword b) { return &state->slots[b % state->slot_count]; }

/* The slot in SLOT_READ of the lowest block, taken; null when none.  In
 * the monitor. */
static struct Slot *Take_Read(struct Block_State *state)
{
    dword b;

    for (b = state->first; b < state->next; b++)
        if (Slot_Of(state, b)->stage == SLOT_READ) {
            Slot_Of(state, b)->stage = SLOT_DECODING;
            return Slot_Of(state, b);
        }
    return 0;
}

/* Decodes a slot taken in the monitor, outside it, and enters again. */
static void Decode_Taken(struct Block_State *state, struct Slot *slot, void *context)
{
    enum Block_Fault fault;

    Leave(state);
    fault = Decode(state->blocks->index.codec, context, slot);
    Enter(state);
    slot->fault = fault;
    slot->stage = SLOT_DONE;
    if (state->monitor)
        state->threads->wake(state->monitor);
}

/* A worker's life.  It allocates nothing, nor does zstd's one-shot
 * decoder (every context is made before the threads start): the Linux
 * stubs' heap (posix/small_heap.cpp) serves one thread at a time. */
static void Work(void *argument)
{
    struct Worker *worker = (struct Worker *)argument;
    struct Block_State *state = worker->state;
    struct Slot *slot;

    Enter(state);
    while (!state->stopping) {
        slot = Take_Read(state);
        if (slot)
            Decode_Taken(state, slot, worker->context);
        else
            state->threads->wait(state->monitor);
    }
    Leave(state);
}

/* --- The ring of slots ------------------------------------------------ */

/* Block `b`'s slot free again once nobody decodes it.  In the monitor. */
static void Release(struct Block_State *state, dword b)
{
    struct Slot *slot = Slot_Of(state, b);

    while (state->monitor && slot->stage == SLOT_DECODING)
        state->threads->wait(state->monitor);
    slot->stage = SLOT_FREE;
}

/* Every block in flight dropped, the ring empty at block `b`. */
static void Drop_All(struct Block_State *state, dword b)
{
    Enter(state);
    for (; state->first < state->next; state->first++)
        Release(state, state->first);
    state->first = state->next = b;
    Leave(state);
    state->windowed = 0;
}

/* The blocks after those in flight read in, as many as slots are free:
 * on the caller's thread, the only one that touches the file. */
static void Fill(struct Block_State *state)
{
    struct Block_Source *blocks = state->blocks;
    struct Slot *slot;
    enum Block_Fault fault;
    dword b;

    while (state->next < blocks->index.count && state->next - state->first < state->slot_count) {
        b = state->next;
        slot = Slot_Of(state, b);
        fault = BLOCK_OK;
        if (!Row_Of(state, b))
            fault = BLOCK_READ_FAILED;
        slot->row = state->cursor;
        slot->block = b;
        if (fault == BLOCK_OK && b >= state->whole)
            fault = BLOCK_CUT;
        if (fault == BLOCK_OK && !Read_File(blocks->file, slot->row.file_at, slot->compressed, slot->row.compressed)) {
            /* Told once the reader gets here: the file reads on for the
             * entry table meanwhile, as it would without read-ahead. */
            Source_Clear(blocks->file);
            fault = BLOCK_READ_FAILED;
        }
        Enter(state);
        slot->fault = fault;
        slot->stage = fault == BLOCK_OK ? SLOT_READ : SLOT_DONE;
        state->next = b + 1;
        if (state->monitor)
            state->threads->wake(state->monitor);
        Leave(state);
    }
}

/* Block `b`, in flight, decoded: by the reader itself where no worker
 * has taken it yet. */
static void Await(struct Block_State *state, dword b)
{
    struct Slot *slot = Slot_Of(state, b);

    Enter(state);
    while (slot->stage != SLOT_DONE) {
        if (slot->stage == SLOT_READ) {
            slot->stage = SLOT_DECODING;
            Decode_Taken(state, slot, state->reader_context);
        } else {
            state->threads->wait(state->monitor);
        }
    }
    Leave(state);
}

/* The reader's window over the block that holds stored byte `at`; 0 at
 * the stream's end or after a fault, the reader then at `at`. */
static int Load(struct Block_State *state, unsigned long long at)
{
    struct Block_Source *blocks = state->blocks;
    struct Slot *slot;
    dword b;

    state->windowed = 0;
    blocks->source.next = blocks->source.end = 0;
    state->position = at;
    if (state->failed || at >= state->limit)
        return 0;
    /* Forward within the blocks in flight: those before are let go,
     * unlooked at, as blocks skipped are. */
    if (state->first < state->next && at >= Slot_Of(state, state->first)->row.stored_at &&
        at < Slot_Of(state, state->next - 1)->row.stored_at + Slot_Of(state, state->next - 1)->row.stored) {
        Enter(state);
        while (at >= Slot_Of(state, state->first)->row.stored_at + Slot_Of(state, state->first)->row.stored) {
            Release(state, state->first);
            state->first++;
        }
        Leave(state);
        b = state->first;
    } else {
        /* Elsewhere: decoding starts again at the block that holds it. */
        if (!Row_Holding(state, at)) {
            Drop_All(state, 0);
            state->failed = 1;
            if (!blocks->fault)
                blocks->fault = BLOCK_READ_FAILED;
            return 0;
        }
        b = state->cursor_block;
        Drop_All(state, b);
    }
    Fill(state);
    Await(state, b);
    slot = Slot_Of(state, b);
    if (slot->fault != BLOCK_OK) {
        if (!blocks->fault) {
            blocks->fault = slot->fault;
            blocks->fault_block = b;
        }
        if (slot->fault == BLOCK_READ_FAILED) {
            state->failed = 1;
            Drop_All(state, b); /* read again after a clear */
        } else if (slot->row.stored_at < state->limit) {
            state->limit = slot->row.stored_at;
        }
        return 0;
    }
    state->windowed = 1;
    state->current = b;
    blocks->source.next = slot->stored + (at - slot->row.stored_at);
    blocks->source.end = slot->stored + slot->row.stored;
    return 1;
}

/* --- The stream's operations ------------------------------------------ */

static struct Block_State *State_Of(struct Byte_Source *self) { return ((struct Block_Source *)self)->state; }

static unsigned long long Stream_At(struct Block_State *state)
{
    const struct Slot *slot;

    if (!state->windowed)
        return state->position;
    slot = Slot_Of(state, state->current);
    return slot->row.stored_at + (unsigned long long)(state->blocks->source.next - slot->stored);
}

/* The window spent: the next block's. */
static int Refill(struct Block_State *state) { return Load(state, Stream_At(state)); }

static size_t Blocks_Read(struct Byte_Source *self, void *data, size_t size)
{
    struct Block_State *state = State_Of(self);
    byte *to = (byte *)data;
    size_t done = 0;
    size_t have;

    while (done < size) {
        have = (size_t)(self->end - self->next);
        if (have == 0) {
            if (!Refill(state))
                break;
            continue;
        }
        if (have > size - done)
            have = size - done;
        memcpy(to + done, self->next, have);
        self->next += have;
        done += have;
    }
    return done;
}

static int Blocks_Get(struct Byte_Source *self)
{
    struct Block_State *state = State_Of(self);

    while (self->next == self->end)
        if (!Refill(state))
            return -1;
    return *self->next++;
}

static int Blocks_Position(struct Byte_Source *self, File_Offset at)
{
    struct Block_State *state = State_Of(self);
    const struct Slot *slot;

    if (at < 0)
        return -1;
    if (state->windowed) {
        slot = Slot_Of(state, state->current);
        if ((unsigned long long)at >= slot->row.stored_at &&
            (unsigned long long)at - slot->row.stored_at <= slot->row.stored) {
            self->next = slot->stored + ((unsigned long long)at - slot->row.stored_at);
            return 0;
        }
    }
    /* Decoded where it is next read. */
    state->windowed = 0;
    self->next = self->end = 0;
    state->position = (unsigned long long)at;
    return 0;
}

static File_Offset Blocks_Tell(struct Byte_Source *self) { return (File_Offset)Stream_At(State_Of(self)); }

static int Blocks_Failed(struct Byte_Source *self) { return State_Of(self)->failed; }

static void Blocks_Clear(struct Byte_Source *self) { State_Of(self)->failed = 0; }

/* The end as a reader of a cut archive meets it: where the blocks whole
 * in the file end, or a fault met before that. */
static File_Offset Blocks_Length(struct Byte_Source *self)
{
    struct Block_State *state = State_Of(self);
    unsigned long long end = state->limit < state->whole_end ? state->limit : state->whole_end;

    Blocks_Position(self, (File_Offset)end);
    return (File_Offset)end;
}

static void Free_State(struct Block_State *state)
{
    dword codec = state->blocks->index.codec;
    unsigned k;

    if (state->monitor) {
        Enter(state);
        state->stopping = 1;
        state->threads->wake(state->monitor);
        Leave(state);
        for (k = 0; k < state->worker_count; k++)
            state->threads->join(state->threads, state->workers[k].thread);
        state->threads->end(state->monitor);
    }
    for (k = 0; k < QELPAK_BLOCKS_IN_FLIGHT; k++) {
        Give(state, state->slots[k].stored, state->blocks->index.largest);
        Give(state, state->slots[k].compressed, QELPAK_BLOCK_COMPRESSED_MAX(state->blocks->index.largest));
        End_Codec(codec, state->workers[k].context);
    }
    End_Codec(codec, state->reader_context);
    free(state);
}

static int Blocks_Close(struct Byte_Source *self)
{
    struct Block_Source *blocks = (struct Block_Source *)self;

    Free_State(blocks->state);
    blocks->state = 0;
    return Source_Close(blocks->file);
}

/* --- Opening ---------------------------------------------------------- */

extern "C" unsigned Block_Slots(dword codec, dword largest, unsigned workers)
{
    unsigned long long slot = (unsigned long long)largest + QELPAK_BLOCK_COMPRESSED_MAX((unsigned long long)largest) +
                              (codec == QELPAK_CODEC_LZMA2 ? largest : 0);
    unsigned long long budget = largest <= (16u << 20) ? QELPAK_BLOCKS_BUDGET_SMALL : QELPAK_BLOCKS_BUDGET_LARGE;
    unsigned long long fit = budget / slot;
    unsigned n = workers + 1;

    if (workers <= 1)
        return 1;
    if (n > QELPAK_BLOCKS_IN_FLIGHT)
        n = QELPAK_BLOCKS_IN_FLIGHT;
    if (n > fit)
        n = (unsigned)fit;
    return n ? n : 1;
}

/* The index's header and rows, checked whole; the fault or BLOCK_OK. */
static enum Block_Fault Read_Index(struct Block_Source *blocks, struct Block_State *state)
{
    struct Block_Index *index = &blocks->index;
    struct Byte_Source *file = blocks->file;
    byte *head = state->rows;
    unsigned long long length;
    unsigned long long rows_at;
    unsigned long long stored = 0;
    unsigned long long compressed = 0;
    unsigned long long end;
    File_Offset file_length;
    dword checksum;
    dword left;
    dword want;
    dword k;
    dword c;
    dword s;
    int cut = 0;

    if (index->index_offset < 0 || index->data_offset < index->index_offset ||
        (unsigned long long)(index->data_offset - index->index_offset) <
            QELPAK_INDEX_HEADER_SIZE + QELPAK_INDEX_ROW_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return BLOCK_DAMAGED_INDEX;
    if (!Read_File(file, (unsigned long long)index->index_offset, head, QELPAK_INDEX_HEADER_SIZE))
        return Source_Failed(file) ? BLOCK_READ_FAILED : BLOCK_DAMAGED_INDEX;
    for (k = 0; k < QELPAK_INDEX_MAGIC_SIZE; k++)
        if (head[k] != index_magic[k])
            return BLOCK_DAMAGED_INDEX;
    length = Read_Dword(head + QELPAK_INDEX_LENGTH_AT);
    index->codec = Read_Dword(head + QELPAK_INDEX_CODEC_AT);
    index->largest = Read_Dword(head + QELPAK_INDEX_LARGEST_AT);
    index->count = Read_Dword(head + QELPAK_INDEX_COUNT_AT);
    index->stored_length = Read_Quad(head + QELPAK_INDEX_STORED_AT);
    if (Read_Dword(head + QELPAK_INDEX_VERSION_AT) != QELPAK_INDEX_VERSION || index->count == 0 ||
        length != QELPAK_INDEX_HEADER_SIZE + (unsigned long long)index->count * QELPAK_INDEX_ROW_SIZE +
                      QELPAK_TABLE_CHECKSUM_SIZE ||
        length > (unsigned long long)(index->data_offset - index->index_offset) || index->largest == 0 ||
        index->largest > QELPAK_BLOCK_MAX)
        return BLOCK_DAMAGED_INDEX;

    file_length = Source_Length(file);
    if (file_length < 0)
        return BLOCK_READ_FAILED;
    /* The rows, a few at a time, through the checksum. */
    checksum = Checksum_Update(0, head, QELPAK_INDEX_HEADER_SIZE);
    rows_at = (unsigned long long)index->index_offset + QELPAK_INDEX_HEADER_SIZE;
    end = (unsigned long long)index->data_offset + 1;
    state->whole = index->count;
    state->whole_end = index->stored_length;
    for (left = index->count; left > 0; left -= want, rows_at += (unsigned long long)want * QELPAK_INDEX_ROW_SIZE) {
        want = left < ROWS_AT_ONCE ? left : ROWS_AT_ONCE;
        if (!Read_File(file, rows_at, state->rows, (size_t)want * QELPAK_INDEX_ROW_SIZE))
            return Source_Failed(file) ? BLOCK_READ_FAILED : BLOCK_DAMAGED_INDEX;
        checksum = Checksum_Update(checksum, state->rows, (size_t)want * QELPAK_INDEX_ROW_SIZE);
        for (k = 0; k < want; k++) {
            c = Read_Dword(state->rows + k * QELPAK_INDEX_ROW_SIZE);
            s = Read_Dword(state->rows + k * QELPAK_INDEX_ROW_SIZE + 4);
            if (!Row_Sound(index->largest, c, s))
                return BLOCK_DAMAGED_INDEX;
            if (!cut && end + compressed + c > (unsigned long long)file_length) {
                cut = 1;
                state->whole = index->count - left + k;
                state->whole_end = stored;
            }
            compressed += c;
            stored += s;
        }
    }
    if (!Read_File(file, rows_at, head, QELPAK_TABLE_CHECKSUM_SIZE))
        return Source_Failed(file) ? BLOCK_READ_FAILED : BLOCK_DAMAGED_INDEX;
    if (Read_Dword(head) != checksum || stored != index->stored_length)
        return BLOCK_DAMAGED_INDEX;
    /* Bytes behind the last block would be read by nobody. */
    if (!cut && end + compressed != (unsigned long long)file_length)
        return BLOCK_DAMAGED_INDEX;
    index->file_length = cut ? (unsigned long long)file_length : end + compressed;
    if (!(QELPAK_DECODED_CODECS & QELPAK_CODEC_BIT(index->codec & 31)) || index->codec > 31)
        return BLOCK_UNKNOWN_CODEC;
    if (!Read_File(file, (unsigned long long)index->data_offset, head, 1))
        return Source_Failed(file) ? BLOCK_READ_FAILED : BLOCK_NO_LEAD;
    return head[0] != QELPAK_BLOCKS_LEAD ? BLOCK_NO_LEAD : BLOCK_OK;
}

/* The slots, contexts and threads; the fault or BLOCK_OK. */
static enum Block_Fault Start(struct Block_State *state, unsigned workers)
{
    const struct Block_Index *index = &state->blocks->index;
    unsigned wanted = Block_Slots(index->codec, index->largest, state->threads ? workers : 0);
    unsigned k;

    /* No more slots than blocks: one block is decoded on the caller's
     * thread, with no thread started. */
    if (wanted > index->count)
        wanted = index->count;
    for (k = 0; k < wanted; k++) {
        state->slots[k].stored = Take(state, index->largest);
        state->slots[k].compressed = Take(state, QELPAK_BLOCK_COMPRESSED_MAX(index->largest));
        if (!state->slots[k].stored || !state->slots[k].compressed)
            break;
        state->slot_count = k + 1;
    }
    state->reader_context = Begin_Codec(index->codec, index->largest);
    if (!state->slot_count || !state->reader_context)
        return BLOCK_OUT_OF_MEMORY;
    if (state->slot_count < 2 || !(state->monitor = state->threads->monitor(state->threads)))
        return BLOCK_OK;
    /* The reader decodes too when it waits for a block nobody took. */
    for (k = 0; k + 1 < state->slot_count; k++) {
        struct Worker *worker = &state->workers[k];

        worker->state = state;
        worker->context = Begin_Codec(index->codec, index->largest);
        if (!worker->context)
            break;
        worker->thread = state->threads->start(state->threads, Work, worker);
        if (!worker->thread)
            break;
        state->worker_count = k + 1;
    }
    return BLOCK_OK;
}

extern "C" struct Byte_Source *Block_Source_Open(struct Block_Source *blocks, struct Byte_Source *file,
                                                 File_Offset index_offset, File_Offset data_offset,
                                                 const struct Block_Threads *threads, unsigned workers)
{
    struct Block_State *state = (struct Block_State *)calloc(1, sizeof *state);
    struct Byte_Source *source = &blocks->source;

    blocks->file = file;
    blocks->fault = BLOCK_OK;
    blocks->fault_block = 0;
    blocks->state = 0;
    blocks->index.index_offset = index_offset;
    blocks->index.data_offset = data_offset;
    if (!state) {
        blocks->fault = BLOCK_OUT_OF_MEMORY;
        return 0;
    }
    state->blocks = blocks;
    state->threads = threads;
    blocks->fault = Read_Index(blocks, state);
    if (blocks->fault == BLOCK_OK)
        blocks->fault = Start(state, workers);
    if (blocks->fault != BLOCK_OK) {
        Free_State(state);
        return 0;
    }
    state->limit = blocks->index.stored_length;
    state->rows_count = 0;
    if (!Rewind_Rows(state)) {
        blocks->fault = BLOCK_READ_FAILED;
        Free_State(state);
        return 0;
    }
    blocks->state = state;
    source->next = source->end = 0;
    source->read = Blocks_Read;
    source->get = Blocks_Get;
    source->position = Blocks_Position;
    source->tell = Blocks_Tell;
    source->failed = Blocks_Failed;
    source->clear = Blocks_Clear;
    source->length = Blocks_Length;
    source->close = Blocks_Close;
    return source;
}

/* --- Words ------------------------------------------------------------ */

extern "C" const char *Block_Fault_Text(enum Block_Fault fault)
{
    switch (fault) {
    case BLOCK_OK:
        return "no fault";
    case BLOCK_READ_FAILED:
        return "the file cannot be read";
    case BLOCK_OUT_OF_MEMORY:
        return "not enough memory to decode the blocks";
    case BLOCK_DAMAGED_INDEX:
        return "the block index is damaged";
    case BLOCK_UNKNOWN_CODEC:
        return "the blocks are compressed with a codec this build does not decode";
    case BLOCK_NO_LEAD:
        return "the archive does not begin with the zero byte that leads its blocks";
    case BLOCK_CUT:
        return "the file ends inside it";
    case BLOCK_CHECKSUM:
        return "its checksum does not match the index";
    case BLOCK_NOT_A_FRAME:
        return "it is not a frame of its codec";
    case BLOCK_FRAMES:
        return "it is not exactly one frame";
    case BLOCK_WINDOW:
        return "its frame needs a window larger than the blocks";
    case BLOCK_SIZE:
        return "it does not decode to the size the index gives it";
    case BLOCK_CORRUPT:
        return "its frame is corrupt";
    }
    return "";
}

/* `text` with `from` appended, within `size` bytes. */
static unsigned Append(char *text, unsigned at, unsigned size, const char *from)
{
    while (*from && at + 1 < size)
        text[at++] = *from++;
    text[at] = 0;
    return at;
}

static unsigned Append_Number(char *text, unsigned at, unsigned size, dword value)
{
    char digits[12];
    unsigned n = sizeof digits - 1;

    digits[n] = 0;
    do {
        digits[--n] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    return Append(text, at, size, digits + n);
}

extern "C" const char *Block_Fault_Describe(const struct Block_Source *blocks, char *text, unsigned size)
{
    unsigned at = 0;

    text[0] = 0;
    if (blocks->fault >= BLOCK_CUT) {
        at = Append(text, at, size, "block ");
        at = Append_Number(text, at, size, blocks->fault_block + 1);
        at = Append(text, at, size, " of ");
        at = Append_Number(text, at, size, blocks->index.count);
        at = Append(text, at, size, " is damaged: ");
    }
    Append(text, at, size, Block_Fault_Text(blocks->fault));
    return text;
}

#endif
