/* The extraction walk: reads the archive behind a stub and recreates its
 * directory and files through a World.  Host-neutral; the stub's main and
 * `qelpak extract` both run it, and `qelpak verify` runs it against a
 * simulated disk. */
#ifndef QELPAK_EXTRACTOR_H
#define QELPAK_EXTRACTOR_H

#include "../format/block_source.h"
#include "../format/byte_source.h"
#include "../format/entry_table.h"
#include "../format/records.h"
#include "../format/layout.h"
#include "../format/features.h"
#include "../platform/platform.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every way a run can fail.  The walk prints the kind's fixed message and
 * returns the kind, so that callers tell failures apart by kind, never by
 * their wording. */
enum Failure {
    FAILURE_NONE,
    FAILURE_OPENING,            /* the own file cannot be opened */
    FAILURE_END_OF_FILE,        /* a name cut off by the end of the file */
    FAILURE_NAME_TOO_LONG,      /* a name without its zero byte in 256 */
    FAILURE_READING_ARCHIVE,    /* a read failed, not at the end */
    FAILURE_NO_DIRECTORY_NAME,  /* nothing behind the image */
    FAILURE_UNSAFE_PATH,        /* a name that would reach outside */
    FAILURE_CREATING_DIRECTORY, /* mkdir failed */
    FAILURE_CREATING_FILE,      /* an output file cannot be created */
    FAILURE_READING_SIZE,       /* a size field cut short */
    FAILURE_DECODING,           /* a content cut short */
    FAILURE_WRITING,            /* an output file cannot be written */
    FAILURE_DAMAGED_TABLE,      /* the entry table does not hold together */
    FAILURE_NOT_IN_TABLE,       /* an entry beyond the entry table's count */
    FAILURE_DAMAGED_ENTRY,      /* an entry's name or size not the one its row recorded */
    FAILURE_RUNNING_SETUP,      /* the setup program cannot be started */
    FAILURE_NO_SPACE,           /* the file system has less room than the table says the run needs */
    FAILURE_KINDS
};

/* The fixed message of each kind; "%s" takes the name concerned. */
extern const char *const Failure_Message[FAILURE_KINDS];

/* Where a run's failures are told, beyond its messages.  All null sends
 * the failure messages to the same stream as the others and tells no
 * reasons; `qelpak verify`, whose world is simulated, leaves it so. */
struct Walk_Reports {
    /* Null: failure messages go with the others. */
    FILE *failures;
    /* Null: no reason lines.  Otherwise each failure that a call of the
     * host reported is followed on it by "PROGRAM: NAME: REASON\n", in
     * the words of the world's `reason`. */
    FILE *reasons;
    const char *program;
};

/* How a run ended: the kind of its last failure (FAILURE_NONE after a
 * clean run) and the name the walk was at, its name buffer `str`: after a
 * failure, the name of the entry (or directory) the run stopped at, which
 * the failure's message is about. */
struct Walk_Result {
    int kind;
    const char *name;
};

/* One walk: what its caller gives it, and what it keeps from one step to
 * the next.  The caller sets the first group and zeroes the rest (a
 * static or `= {}` walk); a run sets the rest up itself. */
struct Walk {
    struct World *world;
    /* The archive's path as the run was given it: what a failed read's
     * reason is about. */
    const char *path;
    /* Messages; none where it is null (failures are still told where
     * `reports` says). */
    FILE *out;
    struct Walk_Reports reports;
    /* 1 for the first entry: the one whose stored name is kept in
     * `setup_name` as it is extracted.  0 for none. */
    dword setup_entry;

    /* The record reader over the source the world opened (its `source`,
     * null until it is open), whose names go to `str` and whose table,
     * when the file has one, is `table`, read alongside the archive. */
    struct Records records;
    struct Entry_Table table;
#if QELPAK_HAS_BLOCKS
    /* A compressed archive's stored stream, which the records are read
     * from once it is open (its `state` not null). */
    struct Block_Source blocks;
#endif
    struct Walk_Result error;
    /* A version 2 table covers each entry's name and size: the size is
     * read, and the two checked, before anything is made. */
    int sized_first;
    /* A symbolic link has been made: every entry after it must be one
     * too.  The table's empty directories are made (before the first
     * link, or after the last entry). */
    int linked;
    int empties_made;
    dword entry_number;
    /* The directory record's name: every entry must lie inside it. */
    char directory[QELPAK_NAME_BUFFER];
    /* The deepest directory on the last entry's path: it and every
     * directory above it exist, so the next entry's path needs only what
     * lies below where the two part. */
    char made[QELPAK_NAME_BUFFER];
    /* The stored name of the entry `setup_entry`, once the run has
     * extracted it; empty otherwise. */
    char setup_name[QELPAK_NAME_BUFFER];
#if QELPAK_HAS_LINKS
    /* A link's content: a symbolic link's target, or the earlier entry's
     * name a hard link is a second name of. */
    char link[QELPAK_NAME_BUFFER];
#endif
};

/* A failure of kind `kind` about `name`, as the walk tells its own: the
 * fixed message (to the walk's `out`, or to its reports' `failures`), then
 * the reason `why` (null: none) for `name`; without one, where the
 * archive's blocks are open and the reader met a damaged one, why the
 * stream ended there (Block_Fault_Describe), for the archive's path. */
void Report_Failure(const struct Walk *walk, int kind, const char *name, const char *why);

/* `name` as it may reach a terminal: each character that could act on
 * it shown as '?' (Shown_Sequence of format/names.h). */
void Print_Name(FILE *out, const char *name);

/* A count or a total of sizes as the stubs print them: 64 bits, since long
 * has 32 on Windows and 32-bit Linux, where a total past 4 GiB would wrap.
 * DOS files stay far below that. */
#if !QELPAK_HAS_WIDE_COUNTS
typedef unsigned long Printed_Number;
#else
typedef unsigned long long Printed_Number;
#endif

/* `value` in decimal, right-aligned in `width` columns (0: as it comes). */
void Print_Number(FILE *out, Printed_Number value, int width);

/* A byte of a path as the host compares names (QELPAK_RULES_* of
 * format/names.h): both separators as '/', ASCII letters in upper case
 * where the host ignores case.  Two paths are the same name when their
 * bytes compare equal one by one. */
char Compared_Byte(char c, unsigned rules);

/* The name read last, with its zero byte: the walk's one name buffer. */
extern char str[QELPAK_NAME_BUFFER];

/* Reads one zero-terminated name through the walk's record reader into
 * `str` and returns the number of bytes stored, zero byte included; 0
 * means nothing was there.  A truncated, over-long or unreadable name
 * gets its message and sets the walk's `error`. */
int Read_Archive_Name(struct Walk *walk);

/* Copies `outfile_size` bytes from `archive` to `outfile`, as much as
 * `world` can through its own copy.  Returns 1 when all were copied, 0
 * when a read came up short or a write failed; Source_Failed and the
 * file's error indicator tell a failure from the end of the archive.  Where
 * `checksum` is not null, the copied bytes are folded into it. */
int Process_File_Data(struct World *world, struct Byte_Source *archive, FILE *outfile, Content_Size outfile_size,
                      dword *checksum);

/* What the run of `walk`, its entry table read, writes (each content in
 * whole blocks of the file system, and the names it makes) against what
 * its world has free: 1 when it does not fit, "N bytes needed, M free"
 * (or files) then in `text`, QELPAK_NAME_BUFFER bytes; 0 when it fits or
 * cannot be told (no size column, a world that cannot say); -1 when the
 * table cannot be read.  The table's rows are read from the first again
 * afterwards. */
int Space_Shortfall(struct Walk *walk, char *text);

/* The walk's start, and that of the stub's listing and check: the result
 * cleared, the archive opened through the world, and the record reader
 * set up over it, without a table.  Returns 0 when it cannot be opened
 * (nothing told). */
int Open_Archive(struct Walk *walk);

#if QELPAK_HAS_BLOCKS
/* Where the extension's blocks slot is patched (not
 * QELPAK_UNPATCHED_OFFSET), after the table at `table_offset` was read:
 * the block index at `blocks_offset` and the lead byte at `data_offset`
 * checked, and the record reader set on the stored stream, at its
 * start.  Returns the fault (BLOCK_OK); a file with blocks but no table
 * is BLOCK_DAMAGED_INDEX.  Nothing told. */
enum Block_Fault Open_Blocks(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset);

/* Closes what Open_Archive opened, and the blocks over it. */
void Close_Archive(struct Walk *walk);
#else
#define Close_Archive(walk) Source_Close((walk)->records.source)
#endif

/* Where the records begin: the reader positioned at `data_offset` and,
 * where the table asks for it (Records_Lead), past the lead byte, which
 * must be there (else the table is damaged).  A compressed archive's
 * reader is at its stored stream's start already (Open_Blocks), and
 * `blocks` says so.  Returns 0 after a failure, told. */
int Start_Records(struct Walk *walk, dword data_offset, int blocks);

/* The whole run of `walk` over the archive in its `path`: banner, open,
 * check the entry table at `table_offset` (QELPAK_UNPATCHED_OFFSET: none),
 * position at `data_offset` (with a block index at `blocks_offset`, not
 * QELPAK_UNPATCHED_OFFSET: at the start of the stored stream its blocks
 * decode to, Open_Blocks; a fault there is told as a damaged table, or a
 * read that failed; else behind the lead byte where the table asks for
 * one), then, with the table's sizes, the room the run needs against
 * what the world has free, and with QELPAK_RUN_CHECK_FIRST every
 * content against its checksum, all before anything is made; make the
 * directory (with the world's `update`, an existing one is taken),
 * extract every entry with the directories on its path: files, each
 * closed with its mode and time and kept only where its content matched,
 * hard links, then symbolic links (the table's empty directories made
 * before the first); the empty directories where no link made them,
 * the directory section's times, "Done".  A version 2 table covers the
 * directory record, checked before the directory is made, and each
 * entry's name and size, read and checked before anything is made for
 * the entry.  Returns the kind of the last failure (FAILURE_NONE after a
 * clean run); the walk's `error` is the whole result. */
int Run_Extraction(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset);

/* The names and sizes of the archive at `data_offset`, one line each below
 * the directory record's name, and a totals line, with nothing made: for
 * a stub that has no room for more (DOS).  A record that cannot be read
 * gets the walk's own message, and so do a damaged entry table at
 * `table_offset` and an archive that holds fewer entries than it counts;
 * the blocks at `blocks_offset` are read as Run_Extraction reads them.
 * Returns the failure's kind, as Run_Extraction does. */
int Run_Name_Listing(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset);

#ifdef __cplusplus
}
#endif

#endif
