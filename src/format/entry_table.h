/* Reading the entry table (layout.h) in constant memory, for the stubs and
 * the tool alike.  The table lies in the same file as the archive, before
 * it; the reader goes through the archive's own stream and puts it back
 * where it was, one block of rows at a time, so that a walk reading the
 * archive in sequence needs no second stream. */
#ifndef QELPAK_FORMAT_ENTRY_TABLE_H
#define QELPAK_FORMAT_ENTRY_TABLE_H

#include "layout.h"

#include <stdio.h>

#ifndef QELPAK_TABLE_BLOCK
#define QELPAK_TABLE_BLOCK 4096
#endif
#if QELPAK_TABLE_BLOCK < QELPAK_TABLE_MAX_ROW_LENGTH
#error "QELPAK_TABLE_BLOCK must hold the longest row"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct Entry_Table {
    dword offset;          /* of the table's first byte in the file */
    dword length;          /* of the whole table */
    dword entry_count;
    dword directory_count;
    dword version;         /* 1 or 2 */
    dword row_length;
    dword columns;         /* present; a version 1 table's are QELPAK_V1_COLUMNS */
    dword directory_checksum; /* version 2 */
    dword rows_at;         /* of the first row in the file */
    dword entries_read;    /* by Entry_Table_Next */
    unsigned at;           /* next unread byte of `block` */
    unsigned have;         /* bytes in `block` */
    byte block[QELPAK_TABLE_BLOCK];
};

/* One row, its known columns; those absent read as zero (the mode as
 * QELPAK_MODE_ABSENT). */
struct Entry_Row {
    dword content;  /* the content's checksum */
    unsigned mode;  /* QELPAK_MODE_ABSENT, or permission bits within QELPAK_MODE_BITS */
    dword record;   /* the checksum of the name and size field */
};

/* The bytes the columns of `columns` this reader knows take in a row. */
unsigned Entry_Table_Known_Length(dword columns);

/* The known columns of the row at `p`, which holds `columns`. */
void Entry_Table_Row(dword columns, const byte *p, struct Entry_Row *row);

/* Reads and checks the whole table at `offset`, which must end at or
 * before `limit` (data_offset): magic, version, length, counts, the row
 * length and columns (every required one known, the content's checksum
 * present), that the directory names are as many as counted, each at
 * most QELPAK_MAX_NAME_LENGTH bytes with its zero byte, and the checksum.
 * `scratch` is a buffer of the caller's to read through.  Returns 0 when
 * the table is sound; the stream is left anywhere. */
int Entry_Table_Open(struct Entry_Table *table, FILE *archive, dword offset, dword limit,
                     byte *scratch, unsigned scratch_size);

/* The next entry's row.  Returns 1, 0 when every entry has been read, -1
 * when the stream failed; the stream is back where it was. */
int Entry_Table_Next(struct Entry_Table *table, FILE *archive, struct Entry_Row *row);

/* The record checksum of an entry: its name of `bytes` bytes, zero byte
 * included, followed by its size field. */
dword Entry_Record_Checksum(const char *name, unsigned bytes, dword size);

/* Whether the entry whose name of `bytes` bytes (zero byte included) and
 * `size` were just read is the one `row` recorded; 1 where the table has
 * no record checksums. */
int Entry_Table_Entry_Matches(const struct Entry_Table *table, const struct Entry_Row *row,
                              const char *name, unsigned bytes, dword size);

/* Whether the directory record, its name of `bytes` bytes with the zero
 * byte, is the one the table recorded; 1 for a version 1 table. */
int Entry_Table_Directory_Matches(const struct Entry_Table *table, const char *name, unsigned bytes);

/* Where the names of the empty directories begin, in the file. */
dword Entry_Table_Directories(const struct Entry_Table *table);

/* A little-endian dword at `p`. */
dword Read_Dword(const byte *p);

#ifdef __cplusplus
}
#endif

#endif
