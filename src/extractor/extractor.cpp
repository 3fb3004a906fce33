#include "extractor.h"

#include "../format/checksum.h"
#include "../format/entry_table.h"
#include "../format/file_offset.h"
#include "../format/names.h"

char str[QELPAK_NAME_BUFFER];

extern "C" const char *const Failure_Message[FAILURE_KINDS] = {
    "",
    "Error opening %s\n",
    "Unexpected end of file encountered\n",
    "Error name too long in archive\n",
    "Error reading archive\n",
    "Error reading directory name from archive\n",
    "Error unsafe path: %s\n",
    "Error creating directory\n",
    "Error creating file: %s\n",
    "Error reading file size\n",
    "Error decoding stored file\n",
    "Error writing file: %s\n",
    "Error damaged entry table\n",
    "Error entry not in entry table: %s\n",
    "Error entry does not match entry table: %s\n",
    "Error running setup program: %s\n",
    "Error not enough space: %s\n",
};

/* Content moves through this block; its size bounds the memory we use
 * whatever the stored sizes are.  A host with less room sets a smaller
 * one. */
#ifndef QELPAK_COPY_BLOCK
#define QELPAK_COPY_BLOCK 65536
#endif
static byte buffer[QELPAK_COPY_BLOCK];

/* A name as it may reach a terminal: runs of plain characters as they
 * are, each that could act on the terminal as one '?' (Shown_Sequence).
 * The zero byte ends any sequence, so looking 4 bytes ahead is safe. */
void Print_Name(FILE *out, const char *name)
{
    const char *run = name;
    int n = 1;

    for (;;) {
        if (*name && (n = Shown_Sequence(name, 4)) > 0) {
            name += n;
            continue;
        }
        fwrite(run, 1, (size_t)(name - run), out);
        if (!*name)
            return;
        fwrite("?", 1, 1, out);
        name += -n;
        run = name;
    }
}

/* One message: `format` holds at most one "%s", filled with `name`.
 * Written piecewise so the stub does not carry a printf formatter. */
static void Print(FILE *out, const char *format, const char *name)
{
    const char *p = format;

    if (!out)
        return;
    while (*p && !(p[0] == '%' && p[1] == 's'))
        p++;
    fwrite(format, 1, (size_t)(p - format), out);
    if (*p) {
        Print_Name(out, name);
        fputs(p + 2, out);
    }
}

/* What the host says of the call that just failed; null when nobody
 * asks or it says nothing.  A host that has no words for its failures
 * (DOS, whose stub must fit 8 KiB) goes without QELPAK_HAS_REASONS. */
static const char *Host_Reason(const struct Walk *walk)
{
    if (!QELPAK_HAS_REASONS)
        return 0;
    return walk->reports.reasons && walk->world->reason ? walk->world->reason(walk->world) : 0;
}

/* "PROGRAM: NAME: WHY" on the reasons' stream, where it is given. */
static void Print_Reason(const struct Walk *walk, FILE *to, const char *name, const char *why)
{
    FILE *reasons = walk->reports.reasons;

    if (QELPAK_HAS_REASONS && why && reasons) {
        /* Right behind the message it explains, also on a terminal that
         * shows both streams. */
        if (to)
            fflush(to);
        Print_Name(reasons, walk->reports.program);
        fputs(": ", reasons);
        Print_Name(reasons, name);
        fputs(": ", reasons);
        fputs(why, reasons);
        fputs("\n", reasons);
    }
}

void Report_Failure(const struct Walk *walk, int kind, const char *name, const char *why)
{
    FILE *to = walk->reports.failures ? walk->reports.failures : walk->out;

    Print(to, Failure_Message[kind], name);
    Print_Reason(walk, to, name, why);
#if QELPAK_HAS_BLOCKS
    /* A damaged block ends the stream as a cut file ends: the message is
     * the stored layout's, and this says what was cut. */
    char words[128];

    if (!why && walk->blocks.state && walk->blocks.fault > BLOCK_READ_FAILED)
        Print_Reason(walk, to, walk->path, Block_Fault_Describe(&walk->blocks, words, sizeof words));
#endif
}

/* The first failure of a step: its message, and the kind in `error`. */
static void Fail(struct Walk *walk, int kind, const char *name)
{
    Report_Failure(walk, kind, name, 0);
    walk->error.kind = kind;
}

/* The same for a failure that a call of the host reported: `why` is what
 * the host said of it, `name` what it concerned.  A host without reasons
 * has nothing to add. */
static void Fail_Because(struct Walk *walk, int kind, const char *name, const char *why)
{
    if (!QELPAK_HAS_REASONS) {
        Fail(walk, kind, name);
        return;
    }
    Report_Failure(walk, kind, name, why);
    walk->error.kind = kind;
}

/* A read of the archive failed. */
#define Fail_Reading(walk) Fail_Because(walk, FAILURE_READING_ARCHIVE, (walk)->path, Host_Reason(walk))

int Read_Archive_Name(struct Walk *walk)
{
    int fault = Records_Name(&walk->records);

    if (fault == RECORD_NAME_CUT) {
        Fail(walk, FAILURE_END_OF_FILE, "");
    } else if (fault == RECORD_NAME_TOO_LONG) {
        str[QELPAK_NAME_BUFFER - 1] = 0;
        Fail(walk, FAILURE_NAME_TOO_LONG, "");
    } else if (fault == RECORD_READ_FAILED) {
        Fail_Reading(walk);
    }
    return (int)walk->records.name_bytes;
}

int Process_File_Data(struct World *world, struct Byte_Source *archive, FILE *outfile, Content_Size outfile_size,
                      dword *checksum)
{
    Content_Size n = 0;
    size_t want;
    size_t count;
    int ok = 1;

    /* The host may move most of it itself; the loop below does what is
     * left and meets any end or failure that stopped it. */
    if (world->copy_data)
        n = world->copy_data(world, archive, outfile, outfile_size, checksum);
    while (n < outfile_size && ok) {
        /* Compared at the size's own width: size_t has 32 bits on the
         * 32-bit hosts. */
        want = outfile_size - n > sizeof buffer ? sizeof buffer : (size_t)(outfile_size - n);
        count = Source_Read(archive, buffer, want);
        if (count < want)
            ok = 0; /* end of the archive or a failed read */
        if (checksum)
            *checksum = Checksum_Update(*checksum, buffer, count);
        if (count > 0 && fwrite(buffer, 1, count, outfile) != count)
            ok = 0;
        n += (Content_Size)count;
    }
    return ok;
}

/* The copy failed: say whether writing, reading or the archive's end was
 * to blame. */
static int Copy_Failure(struct Byte_Source *archive, FILE *fp)
{
    if (ferror(fp))
        return FAILURE_WRITING;
    if (Source_Failed(archive))
        return FAILURE_READING_ARCHIVE;
    return FAILURE_DECODING;
}

static void Copy_Name(char *to, const char *from)
{
    while ((*to++ = *from++) != 0)
        ;
}

char Compared_Byte(char c, unsigned rules)
{
    if (Is_Separator(c))
        return '/';
    if ((rules & QELPAK_RULES_FOLD_CASE) && c >= 'a' && c <= 'z')
        return (char)(c - 'a' + 'A');
    return c;
}

/* Whether two bytes of a path are the same as the host compares names. */
static int Same_Byte(char a, char b, unsigned rules)
{
    return Compared_Byte(a, rules) == Compared_Byte(b, rules);
}

/* Whether the first `length` bytes of `name` are `made` or a directory
 * above it. */
static int Is_Made(const char *made, const char *name, unsigned length, unsigned rules)
{
    unsigned k;

    for (k = 0; k < length; k++)
        if (!made[k] || !Same_Byte(name[k], made[k], rules))
            return 0;
    return !made[k] || Is_Separator(made[k]);
}

/* Makes the directories on the path of the name in `str` that are not
 * known to exist: those before its last component, or with `whole` the
 * name itself as well.  The name lies inside the record's directory, so
 * only directories below it are made.  Each one made is announced; one
 * that exists already (an archive whose entries are not in order) is
 * passed silently.  Returns 0 after a failure. */
static int Make_Directories(struct Walk *walk, int whole)
{
    struct World *world = walk->world;
    unsigned deepest = 0;
    unsigned k;
    char kept;
    int result;
    const char *why;

    for (k = 0;; k++) {
        if (str[k] && !Is_Separator(str[k]))
            continue;
        if (!str[k] && !whole)
            break;
        deepest = k;
        if (!Is_Made(walk->made, str, k, world->name_rules)) {
            kept = str[k];
            str[k] = 0;
            result = world->make_directory(world, str);
            why = result < 0 ? Host_Reason(walk) : 0;
            if (result <= 0)
                Print(walk->out, "Creating directory: %s\n", str);
            if (result < 0)
                Fail_Because(walk, FAILURE_CREATING_DIRECTORY, str, why);
            str[k] = kept;
            if (result < 0)
                return 0;
        }
        if (!str[k])
            break;
    }
    for (k = 0; k < deepest; k++)
        walk->made[k] = str[k];
    walk->made[deepest] = 0;
    return 1;
}

/* The table's empty directories, each made with the directories above
 * it, as an entry's would be; once, before the first symbolic link (whose
 * size was read: the reader is put back at its content, and its name in
 * `str` kept) or after the last entry. */
static void Make_Empty_Directories(struct Walk *walk)
{
    struct Records *records = &walk->records;
    struct Byte_Source *source = records->source;
    File_Offset at = records->at;
    dword k;

    walk->empties_made = 1;
#if QELPAK_HAS_LINKS
    Copy_Name(walk->link, str);
#endif
    if (Records_Seek_Directories(records) != RECORD_OK) {
        Fail_Reading(walk);
        return;
    }
    for (k = 0; k < walk->table.directory_count && !walk->error.kind; k++) {
        str[0] = 0;
        Read_Archive_Name(walk);
        if (walk->error.kind)
            break;
        if (Records_Judge(records, walk->directory, walk->world->name_rules) != RECORD_OK) {
            Print(walk->out, "Creating directory: %s\n", str);
            Fail(walk, FAILURE_UNSAFE_PATH, str);
        } else {
            Make_Directories(walk, 1);
        }
    }
#if QELPAK_HAS_LINKS
    if (walk->error.kind)
        return;
    /* Back at the link's content, which `at` is past. */
    Copy_Name(str, walk->link);
    records->source = source;
    if (Records_Seek(records, at - (File_Offset)records->size) != RECORD_OK)
        Fail_Reading(walk);
    records->at = at;
#else
    (void)source;
    (void)at;
#endif
}

/* A size field that is not there whole, the reader's `fault`;
 * `announced`, when not null, is the entry to announce first. */
static void Fail_Size(struct Walk *walk, int fault, const char *announced)
{
    int failed = fault == RECORD_READ_FAILED;
    const char *why = failed ? Host_Reason(walk) : 0;

    if (announced)
        Print(walk->out, "Extracting: %s\n", announced);
    Fail_Because(walk, failed ? FAILURE_READING_ARCHIVE : FAILURE_READING_SIZE, walk->path, why);
}

/* What the reason line says of a content that is not the one recorded. */
static const char mismatch[] = "its content does not match its checksum";

/* The row's time, where it has one. */
static const struct Entry_Time *Row_Time(const struct Entry_Row *row)
{
    return QELPAK_HAS_TIMES && row->timed ? &row->time : 0;
}

/* Closes the entry's file: with its mode and time, put under its name,
 * where its content was written whole and matched (or the file has no
 * table, whose layout keeps what was written); else removed, the name
 * keeping what it held. */
static int Close_File(struct Walk *walk, FILE *fp)
{
    struct World *world = walk->world;
    const struct Entry_Row *row = &walk->records.row;
    struct File_Attributes attributes;
    int failed = walk->error.kind != FAILURE_NONE;

    /* A file that failed keeps the host's default mode. */
    attributes.mode = failed ? QELPAK_MODE_ABSENT : row->mode;
    attributes.time = failed ? 0 : Row_Time(row);
    if (world->close_file)
        return world->close_file(world, fp, str, &attributes, !failed || !walk->records.table);
    return fclose(fp) != 0;
}

static const char *const copyright = "Copyright (c) 2026 the QELPAK developers\n";

int Open_Archive(struct Walk *walk)
{
    struct Records *records = &walk->records;

    walk->error.kind = FAILURE_NONE;
    walk->error.name = str;
    records->source = walk->world->open_archive(walk->world, walk->path);
#if QELPAK_HAS_BLOCKS
    records->file = records->source;
    walk->blocks.state = 0;
#endif
    if (!records->source)
        return 0;
    records->table = 0;
    records->base = 0;
    records->name = str;
    records->row.content = 0;
    records->row.mode = QELPAK_MODE_ABSENT;
    records->row.timed = 0;
    records->row.link = QELPAK_LINK_NONE;
    return 1;
}

#if QELPAK_HAS_BLOCKS
enum Block_Fault Open_Blocks(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset)
{
    const struct Block_Threads *threads = walk->world->threads;
    struct Records *records = &walk->records;
    struct Byte_Source *stream;

    /* The table's offsets are where the records are. */
    if (table_offset == QELPAK_UNPATCHED_OFFSET)
        return BLOCK_DAMAGED_INDEX;
    stream = Block_Source_Open(&walk->blocks, records->file, (File_Offset)blocks_offset, (File_Offset)data_offset,
                               threads, threads ? threads->processors(threads) : 0);
    if (!stream)
        return walk->blocks.fault;
    records->source = stream;
    return Records_Seek(records, 0) != RECORD_OK ? BLOCK_READ_FAILED : BLOCK_OK;
}

void Close_Archive(struct Walk *walk)
{
    struct Records *records = &walk->records;

    Source_Close(walk->blocks.state ? &walk->blocks.source : records->file);
    records->source = records->file = 0;
}

/* The blocks opened where the file has them, failures told: a block
 * index is table data, and a fault in it the table's failure; a read
 * that failed, or memory that is not there, the failure to read.
 * *records_at becomes 0, the stored stream's start.  Returns 0 after a
 * failure. */
static int Start_Blocks(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset,
                        dword *records_at)
{
    enum Block_Fault fault;
    char words[128];

    if (blocks_offset == QELPAK_UNPATCHED_OFFSET)
        return 1;
    fault = Open_Blocks(walk, data_offset, table_offset, blocks_offset);
    if (fault == BLOCK_OK) {
        *records_at = 0;
        return 1;
    }
    walk->blocks.fault = fault;
    if (fault == BLOCK_READ_FAILED)
        Fail_Reading(walk);
    else
        Fail_Because(walk, fault == BLOCK_OUT_OF_MEMORY ? FAILURE_READING_ARCHIVE : FAILURE_DAMAGED_TABLE,
                     walk->path, Block_Fault_Describe(&walk->blocks, words, sizeof words));
    return 0;
}
#else
#define Start_Blocks(walk, data_offset, table_offset, blocks_offset, records_at) ((void)(blocks_offset), 1)
#endif

int Start_Records(struct Walk *walk, dword data_offset, int blocks)
{
    struct Records *records = &walk->records;
    int fault;

    if (!blocks && Records_Seek(records, (File_Offset)data_offset) != RECORD_OK) {
        /* Reading from the wrong place would take the image for the
         * archive. */
        Fail_Reading(walk);
        return 0;
    }
    if (blocks || !Records_Lead(records->table))
        return 1;
    fault = Records_Skip_Lead(records);
    if (fault == RECORD_READ_FAILED)
        Fail_Reading(walk);
    else if (fault != RECORD_OK)
        Fail(walk, FAILURE_DAMAGED_TABLE, "");
    return fault == RECORD_OK;
}

/* `value` in decimal at `to`; returns the end of its digits. */
static char *Put_Number(char *to, Printed_Number value)
{
    char digits[24];
    int n = 0;

    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0)
        *to++ = digits[--n];
    return to;
}

/* "N bytes needed, M free" (or files) into `text`. */
static void Put_Shortfall(char *text, Printed_Number needed, const char *what, Printed_Number room)
{
    char *p = Put_Number(text, needed);

    while ((*p = *what++) != 0)
        p++;
    p = Put_Number(p, room);
    Copy_Name(p, " free");
}

int Space_Shortfall(struct Walk *walk, char *text)
{
    struct World *world = walk->world;
    struct Records *records = &walk->records;
    struct Free_Space space;
    Printed_Number bytes = 0;
    Printed_Number files = 0;
    Printed_Number block;
    int fault;

    if (!records->table || !(records->table->columns & QELPAK_COLUMN_SIZE) || !world->free_space ||
        world->free_space(world, &space) != 0)
        return 0;
    block = space.block ? space.block : 1;
    while ((fault = Records_Row(records)) == RECORD_OK) {
        files++;
        if (records->row.link == QELPAK_LINK_NONE)
            bytes += (records->row.size / block + (records->row.size % block != 0)) * block;
    }
    Entry_Table_Rewind(records->table);
    if (fault == RECORD_READ_FAILED)
        return -1;
    if (bytes > space.bytes)
        Put_Shortfall(text, bytes, " bytes needed, ", (Printed_Number)space.bytes);
    else if (files > space.files)
        Put_Shortfall(text, files, " files needed, ", (Printed_Number)space.files);
    else
        return 0;
    return 1;
}

/* Where the table sizes every content and the world can tell what it
 * has free: what the run writes against that, before anything is made.
 * Returns 0 after a failure. */
static int Check_Space(struct Walk *walk)
{
    int short_of = Space_Shortfall(walk, str);

    if (short_of < 0)
        Fail_Reading(walk);
    else if (short_of)
        Fail(walk, FAILURE_NO_SPACE, str);
    return !walk->error.kind;
}

/* With QELPAK_RUN_CHECK_FIRST: every content read through once and
 * checked, before anything is made; a content that does not match or is
 * cut short fails the run here.  A fault of another kind ends the pass
 * silently: the run itself meets it and tells it where it belongs.  The
 * reader is then back at the directory record.  Returns 0 after a
 * failure. */
static int Check_First(struct Walk *walk)
{
    struct Records *records = &walk->records;
    File_Offset at = records->at;
    dword checksum;
    int fault;

    if (!records->table || !(records->table->run_flags & QELPAK_RUN_CHECK_FIRST))
        return 1;
    fault = Records_Name(records);
    while (fault == RECORD_OK && (fault = Records_Name(records)) == RECORD_OK &&
           (fault = Records_Row(records)) == RECORD_OK && (fault = Records_Size(records)) == RECORD_OK &&
           (fault = Records_Recorded(records)) == RECORD_OK) {
        checksum = 0;
        fault = Records_Pass(records, buffer, sizeof buffer, &checksum);
        if (fault == RECORD_OK && checksum != records->row.content) {
            Fail_Because(walk, FAILURE_DECODING, str, mismatch);
            return 0;
        }
    }
    if (fault == RECORD_CONTENT_CUT)
        Fail(walk, FAILURE_DECODING, str);
    else if (fault == RECORD_READ_FAILED || Records_Seek(records, at) != RECORD_OK)
        Fail_Reading(walk);
    Entry_Table_Rewind(records->table);
    return !walk->error.kind;
}

/* The directory section's directories, each name judged (the directory
 * record's own, in `walk->directory`, or one inside it) and, with
 * `timed`, given its time: the names alone before anything is made, the
 * times last of all, so that nothing made inside a directory changes its
 * time again.  The reader is put back where it stood, `str` back to the
 * directory record's name.  Returns 0 after a failure. */
static int Section_Directories(struct Walk *walk, int timed)
{
    struct World *world = walk->world;
    struct Records *records = &walk->records;
    struct Byte_Source *source = records->source;
    File_Offset at = records->at;
    struct Entry_Time time;
    dword k;
    const char *d;
    const char *n;

    if (!QELPAK_HAS_TIMES || !records->table || !records->table->section_count ||
        (timed && !world->set_directory_time))
        return 1;
    if (Records_Seek_Section(records) != RECORD_OK) {
        Fail_Reading(walk);
        return 0;
    }
    for (k = 0; k < records->table->section_count; k++) {
        if (Records_Section_Directory(records, &time) != RECORD_OK) {
            Fail_Reading(walk);
            return 0;
        }
        for (d = walk->directory, n = str; *d && *d == *n; d++, n++)
            ;
        if ((*d || *n) && Is_Unsafe_Entry_Name(walk->directory, str, world->name_rules)) {
            Fail(walk, FAILURE_DAMAGED_TABLE, "");
            return 0;
        }
        if (timed && world->set_directory_time(world, str, &time) != 0) {
            Fail_Because(walk, FAILURE_CREATING_DIRECTORY, str, Host_Reason(walk));
            return 0;
        }
    }
    records->source = source;
    if (Records_Seek(records, at) != RECORD_OK)
        Fail_Reading(walk);
    Copy_Name(str, walk->directory);
    return !walk->error.kind;
}

/* The run's start: banner, the archive opened, the entry table checked
 * whole, the blocks opened where the file has them (or the lead byte
 * passed), the room and the contents checked where the table asks, the
 * directory record read (and checked against the table) and its
 * directory made.  Returns 0 after a failure. */
static int Start_Walk(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset)
{
    struct World *world = walk->world;
    struct Records *records = &walk->records;
    int bytes;
    int made;
    const char *why;

    Print(walk->out, "QELPAK file extraction utility\n", "");
    Print(walk->out, copyright, "");

    walk->sized_first = 0;
    walk->entry_number = 0;
    walk->linked = 0;
    walk->empties_made = 0;
    if (QELPAK_HAS_SETUP)
        walk->setup_name[0] = 0;
    if (!Open_Archive(walk)) {
        Fail_Because(walk, FAILURE_OPENING, walk->path, Host_Reason(walk));
        return 0;
    }
    if (table_offset != QELPAK_UNPATCHED_OFFSET) {
        /* All of it is checked before anything is made. */
        if (Records_Table(records, &walk->table, table_offset, data_offset, buffer, sizeof buffer) != RECORD_OK) {
            Fail(walk, FAILURE_DAMAGED_TABLE, "");
            return 0;
        }
        walk->sized_first = walk->table.version != QELPAK_TABLE_V1_VERSION;
    }
    if (!Start_Blocks(walk, data_offset, table_offset, blocks_offset, &data_offset) ||
        !Start_Records(walk, data_offset, QELPAK_HAS_BLOCKS && blocks_offset != QELPAK_UNPATCHED_OFFSET) || !Check_Space(walk) ||
        !Check_First(walk))
        return 0;

    bytes = Read_Archive_Name(walk);
    if (walk->error.kind)
        return 0;
    if (bytes == 0 || Records_Directory_Recorded(records) != RECORD_OK) {
        Fail(walk, bytes == 0 ? FAILURE_NO_DIRECTORY_NAME : FAILURE_DAMAGED_TABLE, "");
        return 0;
    }

    Copy_Name(walk->directory, str);
    Copy_Name(walk->made, str);
    if (Records_Judge(records, 0, world->name_rules) != RECORD_OK) {
        Print(walk->out, "Creating directory: %s\n", str);
        Fail(walk, FAILURE_UNSAFE_PATH, str);
        return 0;
    }
    if (!Section_Directories(walk, 0))
        return 0;
    /* With --update the directory may be there already: the world takes
     * it where it may, and says so. */
    made = world->make_directory(world, str);
    why = made < 0 ? Host_Reason(walk) : 0;
    Print(walk->out, made > 0 && world->update ? "Updating directory: %s\n" : "Creating directory: %s\n", str);
    if (made < 0 || (made > 0 && !world->update))
        Fail_Because(walk, FAILURE_CREATING_DIRECTORY, str, why);
    return !walk->error.kind;
}

/* The entry whose name is in `str`, judged whole and found in the table
 * before anything is made for it; under a version 2 table its size is
 * read and checked too, and where the entry is a link, that it comes
 * where links may.  Returns 0 after a failure. */
static int Check_Entry(struct Walk *walk)
{
    struct Records *records = &walk->records;
    int kind = FAILURE_NONE;
    int fault = RECORD_OK;
    dword link;
    const char *why;

    if (Records_Judge(records, walk->directory, walk->world->name_rules) != RECORD_OK) {
        kind = FAILURE_UNSAFE_PATH;
    } else if ((fault = Records_Row(records)) != RECORD_OK) {
        kind = FAILURE_NOT_IN_TABLE;
    } else if (walk->sized_first && (fault = Records_Size(records)) != RECORD_OK) {
        kind = FAILURE_READING_SIZE;
    } else if (walk->sized_first && Records_Recorded(records) != RECORD_OK) {
        kind = FAILURE_DAMAGED_ENTRY;
    } else if (QELPAK_HAS_LINKS) {
        /* Symbolic links come last, so that no file is written through
         * one; a hard link names an earlier entry. */
        link = records->row.link;
        if (link == QELPAK_LINK_SYMBOLIC)
            walk->linked = 1;
        else if (walk->linked || (link != QELPAK_LINK_NONE && link >= walk->entry_number))
            kind = FAILURE_DAMAGED_ENTRY;
    }
    if (fault == RECORD_READ_FAILED)
        kind = FAILURE_READING_ARCHIVE;
    if (kind) {
        /* The host's words first, before anything is printed. */
        why = kind == FAILURE_READING_ARCHIVE ? Host_Reason(walk) : 0;
        Print(walk->out, "Extracting: %s\n", str);
        Fail_Because(walk, kind, kind == FAILURE_READING_ARCHIVE ? walk->path : str, why);
    }
    return !kind;
}

/* The entry's file, with the directories on its path: null after a
 * failure. */
static FILE *Open_Entry(struct Walk *walk)
{
    struct World *world = walk->world;
    FILE *fp = 0;

    if (Make_Directories(walk, 0)) {
        Print(walk->out, "Extracting: %s\n", str);
        if (!(fp = world->create_file(world, str)))
            Fail_Because(walk, FAILURE_CREATING_FILE, str, Host_Reason(walk));
    }
    return fp;
}

/* The content into `fp`, checked against the row's checksum where the
 * file has a table. */
static void Copy_Content(struct Walk *walk, FILE *fp)
{
    const struct Records *records = &walk->records;
    dword checksum = 0;
    int kind;

    if (!Process_File_Data(walk->world, records->source, fp, records->size, records->table ? &checksum : 0)) {
        kind = Copy_Failure(records->source, fp);
        Fail_Because(walk, kind, kind == FAILURE_READING_ARCHIVE ? walk->path : str,
                     kind == FAILURE_DECODING ? 0 : Host_Reason(walk));
    } else if (records->table && checksum != records->row.content) {
        Fail_Because(walk, FAILURE_DECODING, str, mismatch);
    }
}

#if QELPAK_HAS_LINKS
/* Why a link's content is refused, for the reason line. */
static const char *Link_Refusal(enum Name_Rule rule, int symbolic)
{
    if (!symbolic)
        return "hard link to a name outside the directory";
    switch (rule) {
    case NAME_LINK_EMPTY:
        return "empty link target";
    case NAME_LINK_TOO_LONG:
        return "link target over 255 bytes";
    case NAME_LINK_ZERO:
        return "zero byte in link target";
    case NAME_LINK_LATE_PARENT:
        return "'..' after a name in link target";
    case NAME_CONTROL:
        return "control byte in link target";
    case NAME_DOTS:
    case NAME_DOS_DEVICE:
    case NAME_DOS_MISREAD:
    case NAME_WINDOWS:
        return "link target names what this system refuses";
    default: /* absolute, a drive, too many '..' */
        return "link target leads outside the directory";
    }
}

/* A link entry, checked already: the directories on its path (and,
 * before the first symbolic link, the table's empty directories), then
 * its content read, checked and judged, and the link made.  Returns 0
 * after a failure. */
static int Extract_Link(struct Walk *walk)
{
    struct World *world = walk->world;
    struct Records *records = &walk->records;
    int symbolic = records->row.link == QELPAK_LINK_SYMBOLIC;
    struct File_Attributes attributes;
    const char *why = symbolic ? "this system makes no symbolic links" : "this system makes no hard links";
    int fault;
    int result = -1;

    if (symbolic && !walk->empties_made)
        Make_Empty_Directories(walk);
    if (walk->error.kind || !Make_Directories(walk, 0))
        return 0;
    Print(walk->out, "Extracting: %s\n", str);
    fault = Records_Link(records, walk->link);
    if (fault == RECORD_OK && symbolic) {
        fault = Records_Judge_Link(records, walk->link, world->name_rules);
    } else if (fault == RECORD_OK) {
        records->rule = Is_Unsafe_Entry_Name(walk->directory, walk->link, world->name_rules);
        fault = records->rule ? RECORD_UNSAFE_NAME : RECORD_OK;
    }
    if (fault == RECORD_UNSAFE_NAME) {
        Fail_Because(walk, FAILURE_UNSAFE_PATH, str, Link_Refusal(records->rule, symbolic));
    } else if (fault == RECORD_CONTENT_MISMATCH) {
        Fail_Because(walk, FAILURE_DECODING, str, mismatch);
    } else if (fault == RECORD_READ_FAILED) {
        Fail_Reading(walk);
    } else if (fault != RECORD_OK) {
        Fail(walk, FAILURE_DECODING, str);
    } else {
        if (symbolic && world->make_link) {
            result = world->make_link(world, str, walk->link, Row_Time(&records->row));
            why = result ? Host_Reason(walk) : 0;
        } else if (!symbolic && world->make_hard_link) {
            attributes.mode = records->row.mode;
            attributes.time = Row_Time(&records->row);
            result = world->make_hard_link(world, str, walk->link, &attributes);
            why = result ? Host_Reason(walk) : 0;
        }
        if (result != 0)
            Fail_Because(walk, FAILURE_CREATING_FILE, str, why);
    }
    return !walk->error.kind;
}
#endif

/* One entry: name, size and content, read in order and written out.
 * Returns 0 at the end of the archive, reached at an entry's boundary,
 * and after a failure. */
static int Extract_Entry(struct Walk *walk)
{
    FILE *fp;
    int fault;

    if (!Read_Archive_Name(walk) || walk->error.kind)
        return 0; /* the end of the archive, or a bad name */
    walk->entry_number++;
    if (!Check_Entry(walk))
        return 0;
#if QELPAK_HAS_LINKS
    if (walk->records.row.link != QELPAK_LINK_NONE)
        return Extract_Link(walk);
#endif
    fp = Open_Entry(walk);
    if (!fp)
        return 0;
    if (!walk->sized_first && (fault = Records_Size(&walk->records)) != RECORD_OK)
        Fail_Size(walk, fault, 0);
    else
        Copy_Content(walk, fp);

    /* Buffered bytes reach the disk only here, so a full disk may first
     * show at the close. */
    if (Close_File(walk, fp) != 0 && !walk->error.kind)
        Fail_Because(walk, FAILURE_WRITING, str, Host_Reason(walk));
    /* A host that runs no setup program (DOS) keeps no name. */
    if (QELPAK_HAS_SETUP && !walk->error.kind && walk->entry_number == walk->setup_entry)
        Copy_Name(walk->setup_name, str);
    return !walk->error.kind;
}

/* After the last entry: an archive cut at an entry boundary ends cleanly,
 * so only the table tells that entries are missing; then the table's
 * empty directories where no link made them, the directories' times,
 * and "Done". */
static void Finish_Walk(struct Walk *walk)
{
    if (!walk->error.kind && walk->records.table) {
        if (Records_End(&walk->records) != RECORD_OK)
            Fail(walk, FAILURE_END_OF_FILE, "");
        else if (!walk->empties_made)
            Make_Empty_Directories(walk);
        if (!walk->error.kind)
            Section_Directories(walk, 1);
    }
    Print(walk->out, "Done\n", "");
}

int Run_Extraction(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset)
{
    if (Start_Walk(walk, data_offset, table_offset, blocks_offset)) {
        while (Extract_Entry(walk))
            ;
        Finish_Walk(walk);
    }
    if (walk->records.source)
        Close_Archive(walk);
    return walk->error.kind;
}

void Print_Number(FILE *out, Printed_Number value, int width)
{
    char digits[24];
    int n = (int)(Put_Number(digits, value) - digits);

    for (; width > n; width--)
        fwrite(" ", 1, 1, out);
    fwrite(digits, 1, (size_t)n, out);
}

/* The listing's line of the entry whose name was just read, its row,
 * size and content read as the walk reads them: the content read through,
 * not skipped, so that one cut short shows.  Returns 0 after a failure. */
static int List_Name(struct Walk *walk)
{
    struct Records *records = &walk->records;
    int fault;

    if ((fault = Records_Row(records)) != RECORD_OK) {
        Fail(walk, fault == RECORD_READ_FAILED ? FAILURE_READING_ARCHIVE : FAILURE_NOT_IN_TABLE, str);
    } else if ((fault = Records_Size(records)) != RECORD_OK) {
        Fail(walk, fault == RECORD_READ_FAILED ? FAILURE_READING_ARCHIVE : FAILURE_READING_SIZE, "");
    } else if (Records_Recorded(records) != RECORD_OK) {
        Fail(walk, FAILURE_DAMAGED_ENTRY, str);
    } else {
        Print_Number(walk->out, records->size, 10);
        Print(walk->out, "  %s\n", str);
        if ((fault = Records_Pass(records, buffer, sizeof buffer, 0)) != RECORD_OK)
            Fail(walk, fault == RECORD_READ_FAILED ? FAILURE_READING_ARCHIVE : FAILURE_DECODING, str);
    }
    return !walk->error.kind;
}

int Run_Name_Listing(struct Walk *walk, dword data_offset, dword table_offset, dword blocks_offset)
{
    struct Records *records = &walk->records;
    FILE *out = walk->out;
    int bytes;
    dword count = 0;
    Printed_Number total = 0;

    if (!Open_Archive(walk)) {
        Fail(walk, FAILURE_OPENING, walk->path);
        return walk->error.kind;
    }
    /* The table is judged as the walk judges it, so that a listing that
     * ends cleanly is of a file whose run does not stop short. */
    if (table_offset != QELPAK_UNPATCHED_OFFSET &&
        Records_Table(records, &walk->table, table_offset, data_offset, buffer, sizeof buffer) != RECORD_OK)
        Fail(walk, FAILURE_DAMAGED_TABLE, "");
    else if (!Start_Blocks(walk, data_offset, table_offset, blocks_offset, &data_offset))
        ; /* told */
    else if (!Start_Records(walk, data_offset, QELPAK_HAS_BLOCKS && blocks_offset != QELPAK_UNPATCHED_OFFSET))
        ; /* told */
    else if ((bytes = Read_Archive_Name(walk)) == 0) {
        if (!walk->error.kind)
            Fail(walk, FAILURE_NO_DIRECTORY_NAME, "");
    } else if (!walk->error.kind && Records_Directory_Recorded(records) != RECORD_OK) {
        Fail(walk, FAILURE_DAMAGED_TABLE, "");
    } else if (!walk->error.kind) {
        Print(out, "%s\n", str);
    }
    while (!walk->error.kind && Read_Archive_Name(walk) && !walk->error.kind && List_Name(walk)) {
        count++;
        total += records->size;
    }
    /* Cut at an entry boundary, the archive ends cleanly: only the table
     * tells that entries are missing. */
    if (!walk->error.kind && Records_End(records) != RECORD_OK)
        Fail(walk, FAILURE_END_OF_FILE, "");
    if (!walk->error.kind) {
        Print_Number(out, count, 0);
        Print(out, count == 1 ? " file, " : " files, ", "");
        Print_Number(out, total, 0);
        Print(out, total == 1 ? " byte\n" : " bytes\n", "");
    }
    Close_Archive(walk);
    return walk->error.kind;
}
