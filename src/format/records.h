/* The one reader of the record stream (docs/format.md, "The archive"): the
 * directory record, then each entry's name, size and content, to the end
 * at an entry boundary, checked against the entry table where the file has
 * one.  Each step is a call of its own, since the walk prints between them;
 * each returns RECORD_OK or the fault it met, as a code: the walk, the
 * stub's listing and check and the tool's scan each tell it in their own
 * words.  After a fault the layout may still tell where the next record
 * begins (`at`), and a caller that reads past faults positions there. */
#ifndef QELPAK_FORMAT_RECORDS_H
#define QELPAK_FORMAT_RECORDS_H

#include "byte_source.h"
#include "entry_table.h"
#include "layout.h"
#include "names.h"

#ifdef __cplusplus
extern "C" {
#endif

enum Record_Fault {
    RECORD_OK,
    RECORD_END,             /* the source ends here, at a record's boundary */
    RECORD_NAME_CUT,        /* the source ends inside a name */
    RECORD_NAME_TOO_LONG,   /* no zero byte within QELPAK_NAME_BUFFER bytes */
    RECORD_READ_FAILED,     /* the source failed, not at its end */
    RECORD_SIZE_CUT,        /* the size field is not there whole */
    RECORD_CONTENT_CUT,     /* the source ends inside the content */
    RECORD_UNSAFE_NAME,     /* `rule` says which rule the name breaks */
    RECORD_NOT_IN_TABLE,    /* an entry beyond the table's count */
    RECORD_NOT_AS_RECORDED, /* a name (and size, or offset) not the one the table recorded */
    RECORD_TABLE_DAMAGED,   /* `table_fault` says why */
    RECORD_ENTRIES_MISSING, /* the archive ends before the table's count of entries */
    RECORD_NO_LEAD,         /* the table asks for the lead byte and another byte is there */
    RECORD_CONTENT_MISMATCH /* a link's text not the one its checksum recorded */
};

struct Records {
    /* The records: the file itself, or the stored stream its blocks
     * decode to (block_source.h). */
    struct Byte_Source *source;
#if QELPAK_HAS_BLOCKS
    /* The file, where the entry table lies: null (or `source` itself)
     * for a stored archive. */
    struct Byte_Source *file;
#endif
    struct Entry_Table *table; /* null: the file has none */
    char *name;                /* the caller's QELPAK_NAME_BUFFER bytes */
    /* The bytes of the name read last, its zero byte included; of a name
     * cut short or too long, the bytes there were of it. */
    unsigned name_bytes;
    /* The last entry's size: its row's size column where the table has
     * one this build reads, else its size field, `size_field`. */
    Content_Size size;
    dword size_field;
    /* Where the next record begins: after a size field, past the content
     * it sizes, which begins `size` bytes before. */
    File_Offset at;
    /* Where the stored stream begins, which the table's record offsets
     * count from: 0 in the blocks, behind the lead byte in a stored
     * archive (Records_Skip_Lead sets it). */
    File_Offset base;
    struct Entry_Row row;   /* the last entry's row */
    enum Name_Rule rule;
    enum Table_Fault table_fault;
};

/* Reads and checks the table at `offset` into `table` (Entry_Table_Read),
 * which the reader then uses: RECORD_TABLE_DAMAGED where it does not hold
 * together.  `scratch` is a buffer of the caller's to read through. */
int Records_Table(struct Records *r, struct Entry_Table *table, dword offset, dword limit, byte *scratch,
                  unsigned scratch_size);

/* Whether a stored archive with this table (null: none) begins with
 * the lead byte, its records right behind it: where the table requires
 * a column that a reader of records alone would get wrong
 * (QELPAK_LEAD_COLUMNS).  A compressed archive has it in any case, and
 * its records are in the blocks. */
int Records_Lead(const struct Entry_Table *table);

/* Past the lead byte where the source stands, the stored stream's start
 * (`base`) behind it: RECORD_NO_LEAD where another byte is there,
 * RECORD_END where none is. */
int Records_Skip_Lead(struct Records *r);

/* Positions the source at `at`, where the next record begins. */
int Records_Seek(struct Records *r, File_Offset at);

/* After the last entry: the reader at the table's empty directories,
 * read as names from then on (from the file, where the records came
 * from blocks). */
int Records_Seek_Directories(struct Records *r);

/* The reader at the directory section's first directory (from the
 * file, where the records came from blocks). */
int Records_Seek_Section(struct Records *r);

/* The section's next directory: its time into `time`, its name into
 * `name` as Records_Name reads it.  The section was checked whole as the
 * table was read. */
int Records_Section_Directory(struct Records *r, struct Entry_Time *time);

/* A name, the directory record's or an entry's, into `name`, with its
 * zero byte where it is read whole; of one cut short or too long, the
 * `name_bytes` bytes there were (at most QELPAK_NAME_BUFFER, unended).
 * RECORD_END where nothing is left. */
int Records_Name(struct Records *r);

/* Past the rest of a name too long, to its zero byte, counted in `at`:
 * RECORD_OK, RECORD_NAME_CUT or RECORD_READ_FAILED. */
int Records_Name_Rest(struct Records *r);

/* Judges the name read last: the directory record's where `directory` is
 * null, else an entry's, which must lie inside `directory`; `rules` are
 * the host's (QELPAK_RULES_*).  RECORD_UNSAFE_NAME, the rule in `rule`. */
int Records_Judge(struct Records *r, const char *directory, unsigned rules);

/* With a table: the directory record, just read, against the one it
 * recorded (version 2). */
int Records_Directory_Recorded(struct Records *r);

/* With a table: the entry's row, into `row`; nothing without one. */
int Records_Row(struct Records *r);

/* The entry's size field, into `size_field`, and its size, into `size`
 * (the row's, where the table has the size column); `at` moves past the
 * content. */
int Records_Size(struct Records *r);

/* With a table that covers records: the name and size field just read
 * against the entry's row, the size field against the low 32 bits of
 * the row's size, and where the record began against the row's offset,
 * where the table has those columns. */
int Records_Recorded(struct Records *r);

/* A link's content, just sized: its text into `text` (the caller's
 * QELPAK_NAME_BUFFER bytes) with a zero byte behind it, checked against
 * the row's checksum (RECORD_CONTENT_MISMATCH).  RECORD_UNSAFE_NAME for
 * one over QELPAK_MAX_LINK_LENGTH bytes, left unread, or holding a zero
 * byte, the rule in `rule`. */
int Records_Link(struct Records *r, char *text);

/* Judges `target`, the text of the symbolic link whose name was read
 * last, by the link rule (Is_Unsafe_Link_Target of names.h):
 * RECORD_UNSAFE_NAME, the rule in `rule`. */
int Records_Judge_Link(struct Records *r, const char *target, unsigned rules);

/* Reads through the entry's content, `block` of `block_size` bytes at a
 * time, folding it into `checksum` where that is not null. */
int Records_Pass(struct Records *r, byte *block, unsigned block_size, dword *checksum);

/* At the end of the archive: RECORD_ENTRIES_MISSING where the table
 * counts more entries than were read. */
int Records_End(const struct Records *r);

#ifdef __cplusplus
}
#endif

#endif
