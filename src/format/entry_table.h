/* Reading the entry table (layout.h) in constant memory, for the stubs and
 * the tool alike.  The table lies in the same file as the archive, before
 * it; the reader goes through the archive's own stream and puts it back
 * where it was, one block of entries at a time, so that a walk reading the
 * archive in sequence needs no second stream. */
#ifndef QELPAK_FORMAT_ENTRY_TABLE_H
#define QELPAK_FORMAT_ENTRY_TABLE_H

#include "layout.h"

#include <stdio.h>

#ifndef QELPAK_TABLE_BLOCK
#define QELPAK_TABLE_BLOCK 4096 /* a multiple of QELPAK_TABLE_ENTRY_SIZE */
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct Entry_Table {
    dword offset;          /* of the table's first byte in the file */
    dword length;          /* of the whole table */
    dword entry_count;
    dword directory_count;
    dword entries_read;    /* by Entry_Table_Next */
    unsigned at;           /* next unread byte of `block` */
    unsigned have;         /* bytes in `block` */
    byte block[QELPAK_TABLE_BLOCK];
};

/* Reads and checks the whole table at `offset`, which must end at or
 * before `limit` (data_offset): magic, version, length, counts, that the
 * directory names are as many as counted, each at most
 * QELPAK_MAX_NAME_LENGTH bytes with its zero byte, and the checksum.
 * `scratch` is a buffer of the caller's to read through.  Returns 0 when
 * the table is sound; the stream is left anywhere. */
int Entry_Table_Open(struct Entry_Table *table, FILE *archive, dword offset, dword limit,
                     byte *scratch, unsigned scratch_size);

/* The next entry's checksum and mode (QELPAK_MODE_ABSENT, or permission
 * bits within QELPAK_MODE_BITS).  Returns 1, 0 when every entry has been
 * read, -1 when the stream failed; the stream is back where it was. */
int Entry_Table_Next(struct Entry_Table *table, FILE *archive, dword *checksum, unsigned *mode);

/* Where the names of the empty directories begin, in the file. */
dword Entry_Table_Directories(const struct Entry_Table *table);

/* A little-endian dword at `p`. */
dword Read_Dword(const byte *p);

#ifdef __cplusplus
}
#endif

#endif
