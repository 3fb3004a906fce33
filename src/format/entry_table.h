/* Reading the entry table (layout.h) in constant memory, the one reader of
 * it for the stubs and the tool alike.  The table lies in the same file as
 * the archive, before it; the reader goes through the archive's own source
 * and puts it back where it was, one block of rows at a time, so that a
 * walk reading the archive in sequence needs no second stream. */
#ifndef QELPAK_FORMAT_ENTRY_TABLE_H
#define QELPAK_FORMAT_ENTRY_TABLE_H

#include "byte_source.h"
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

/* Why a table does not hold together: what Entry_Table_Read returns, in
 * the order it checks, 0 for a sound table. */
enum Table_Fault {
    TABLE_SOUND,
    TABLE_NO_ROOM,           /* its offset leaves no room for a table before the limit */
    TABLE_UNREADABLE,        /* a read of it failed or came up short */
    TABLE_NO_MAGIC,
    TABLE_VERSION,           /* neither 1 nor 2, or a header of version 2 past the limit */
    TABLE_COLUMNS,           /* no content checksum, or a required column absent or unknown */
    TABLE_ROW_LENGTH,        /* rows shorter than their known columns, or over the limit */
    TABLE_LENGTH,            /* less than a header and checksum, over the limit or past the limit */
    TABLE_ENTRY_COUNT,       /* more rows than its length holds */
    TABLE_NAME_TOO_LONG,     /* an empty directory's name over QELPAK_MAX_NAME_LENGTH */
    TABLE_NAME_UNENDED,      /* the last empty directory's name without its zero byte */
    TABLE_DIRECTORY_COUNT,   /* not as many names as it counts */
    TABLE_CHECKSUM,
    /* Checked once the table's bytes are sound: its rows, then the
     * directory section behind it, where the time column is present. */
    TABLE_NANOSECONDS,       /* a row's or a directory's nanoseconds of 10^9 or more */
    TABLE_SIZE_UNREQUIRED,   /* a size past 4 GiB where the size column is not required */
    TABLE_NO_SECTION,        /* no room for the directory section before the limit */
    TABLE_SECTION_MAGIC,
    TABLE_SECTION_VERSION,
    TABLE_SECTION_LENGTH,    /* less than a header and checksum, or past the limit */
    TABLE_RUN_FLAGS,         /* a run flag this reader does not know */
    TABLE_SECTION_NAME,      /* a directory's name over QELPAK_MAX_NAME_LENGTH */
    TABLE_SECTION_COUNT,     /* not as many directories as it counts, or one cut short */
    TABLE_SECTION_CHECKSUM
};

/* A little-endian dword at `p`: one load where the host is little-endian
 * itself, as every stub's is. */
static inline dword Read_Dword(const byte *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    dword value;

    __builtin_memcpy(&value, p, sizeof value);
    return value;
#else
    return (dword)p[0] | (dword)p[1] << 8 | (dword)p[2] << 16 | (dword)p[3] << 24;
#endif
}

struct Entry_Table {
    dword length;          /* of the whole table */
    dword entry_count;
    dword directory_count;
    dword version;         /* 1 or 2 */
    dword row_length;
    dword columns;         /* present; a version 1 table's are QELPAK_V1_COLUMNS */
    dword directory_checksum; /* version 2 */
    dword required;        /* version 2 */
    dword rows_at;         /* of the first row in the file */
    /* The directory section, where the time column is present (else
     * `section_count` and `run_flags` are 0): where it lies, its flags
     * (QELPAK_RUN_*) and how many directories it times. */
    dword section_at;
    dword section_length;
    dword run_flags;
    dword section_count;
    /* What the pass over the table found, for a caller that tells why it
     * failed: the directory names it holds, the checksum of its bytes. */
    dword names_held;
    dword checksum_found;
    dword entries_read;    /* by Entry_Table_Next_Row */
    unsigned at;           /* next unread byte of `block` */
    unsigned have;         /* bytes in `block` */
    byte block[QELPAK_TABLE_BLOCK];
};

/* One row, its known columns; those absent read as zero (the mode as
 * QELPAK_MODE_ABSENT, the link as QELPAK_LINK_NONE). */
struct Entry_Row {
    dword content;  /* the content's checksum */
    unsigned mode;  /* QELPAK_MODE_ABSENT, or permission bits within QELPAK_MODE_BITS */
    dword record;   /* the checksum of the name and size field */
#if QELPAK_HAS_BLOCKS
    /* Where the entry's record begins in the stored stream (its name's
     * first byte); 0 without the column. */
    unsigned long long offset;
#endif
    /* The content's whole size; 0 without the column, where the record's
     * size field is all there is (a reader that does not know the
     * column, DOS, gets its low 32 bits). */
    Content_Size size;
    /* Nonzero where the row holds a time (the column is present and this
     * build reads it), which is then `time`. */
    int timed;
    struct Entry_Time time;
    /* QELPAK_LINK_NONE, QELPAK_LINK_SYMBOLIC or the number of the entry
     * this one is a second name of (layout.h, QELPAK_COLUMN_LINK). */
    dword link;
};

/* The bytes the columns of `columns` whose sizes this reader knows take
 * in a row: every column up to the link's, whether this build uses it
 * or not, since a later one lies behind it. */
unsigned Entry_Table_Known_Length(dword columns);

/* The time of 12 bytes at `p` (QELPAK_COLUMN_TIME's layout). */
void Entry_Table_Time(const byte *p, struct Entry_Time *time);

/* The known columns of the row at `p`, which holds `columns`. */
void Entry_Table_Row(dword columns, const byte *p, struct Entry_Row *row);

/* Reads and checks the whole table at `offset`, which must end at or
 * before `limit` (data_offset): magic, version, length, counts, the row
 * length and columns (every required one known to this build, the
 * content's checksum present, the link column required where present),
 * that the directory names are as many as counted, each at most
 * QELPAK_MAX_NAME_LENGTH bytes with its zero byte, and the checksum.
 * Then, where this build reads them, the rows' times (nanoseconds below
 * 10^9) and sizes (past 4 GiB only where the size column is required),
 * and where the time column is present the directory section right
 * behind the table, which must end before `limit` too: magic, version,
 * length, flags (every one known), each directory's nanoseconds and
 * name, the count and the checksum.  The rows are read from the first
 * again afterwards.
 * `scratch` is a buffer of the caller's to read through.  Returns
 * TABLE_SOUND or the first check that failed, the fields read up to it
 * set (after the checksum's, `block` begins with the stored one); the
 * source is left anywhere. */
enum Table_Fault Entry_Table_Read(struct Entry_Table *table, struct Byte_Source *source, dword offset,
                                  dword limit, byte *scratch, unsigned scratch_size);

/* The next entry's row.  Returns 1, 0 when every entry has been read, -1
 * when the source failed; the source is back where it was.  The row's
 * bytes as stored lie at `table->block + table->at - table->row_length`. */
int Entry_Table_Next_Row(struct Entry_Table *table, struct Byte_Source *source, struct Entry_Row *row);

/* The rows read from the first again (a second pass, such as the
 * count of what a run will write). */
void Entry_Table_Rewind(struct Entry_Table *table);

/* The same two over a C stream, for the walk until it reads through a
 * source of its own: Entry_Table_Open is nonzero where the table is
 * damaged. */
int Entry_Table_Open(struct Entry_Table *table, FILE *archive, dword offset, dword limit,
                     byte *scratch, unsigned scratch_size);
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


#ifdef __cplusplus
}
#endif

#endif
