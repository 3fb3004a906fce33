#include "extractor.h"

#include "../format/checksum.h"
#include "../format/entry_table.h"
#include "../format/file_offset.h"
#include "../format/names.h"

char str[QELPAK_NAME_BUFFER];
char setup_name[QELPAK_NAME_BUFFER];
struct Walk_Reports Walk_Reports;

/* The archive's path as the run was given it: the name a failed read's
 * reason is about. */
static const char *archive_path = "";

/* The directory record's name: every entry must lie inside it. */
static char directory[QELPAK_NAME_BUFFER];

/* The deepest directory on the last entry's path: it and every directory
 * above it exist, so the next entry's path needs only what lies below
 * where the two part. */
static char made[QELPAK_NAME_BUFFER];

/* The entry table, when the file has one: read alongside the archive. */
static struct Entry_Table table;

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
#if !QELPAK_HAS_REASONS
#define Host_Reason() ((const char *)0)
#else
static const char *Host_Reason(void)
{
    return Walk_Reports.reasons && Walk_Reports.reason ? Walk_Reports.reason() : 0;
}
#endif

void Report_Failure(FILE *out, int kind, const char *name, const char *why)
{
    FILE *to = Walk_Reports.failures ? Walk_Reports.failures : out;
    FILE *reasons = Walk_Reports.reasons;

    Print(to, Failure_Message[kind], name);
#if !QELPAK_HAS_REASONS
    (void)why;
    (void)reasons;
#else
    if (why && reasons) {
        /* Right behind the message it explains, also on a terminal that
         * shows both streams. */
        if (to)
            fflush(to);
        Print_Name(reasons, Walk_Reports.program);
        fputs(": ", reasons);
        Print_Name(reasons, name);
        fputs(": ", reasons);
        fputs(why, reasons);
        fputs("\n", reasons);
    }
#endif
}

/* The first failure of a step: its message, and the kind in `error`. */
static void Fail(FILE *out, int *error, int kind, const char *name)
{
    Report_Failure(out, kind, name, 0);
    *error = kind;
}

/* The same for a failure that a call of the host reported: `why` is what
 * the host said of it, `name` what it concerned. */
#if !QELPAK_HAS_REASONS
#define Fail_Because(out, error, kind, name, why) ((void)(why), Fail(out, error, kind, name))
#else
static void Fail_Because(FILE *out, int *error, int kind, const char *name, const char *why)
{
    Report_Failure(out, kind, name, why);
    *error = kind;
}
#endif

/* A read of the archive failed. */
#define Fail_Reading(out, error) \
    Fail_Because(out, error, FAILURE_READING_ARCHIVE, archive_path, Host_Reason())

int Read_Archive_Name(FILE *archive, int *error, FILE *out)
{
    int done = 0;
    int i = 0;
    int c;

    while (!done) {
        if (feof(archive)) {
            done = 1;
            Fail(out, error, FAILURE_END_OF_FILE, "");
        } else if (i == QELPAK_NAME_BUFFER) {
            done = 1;
            str[QELPAK_NAME_BUFFER - 1] = 0;
            Fail(out, error, FAILURE_NAME_TOO_LONG, "");
        } else if ((c = getc(archive)) == EOF) {
            if (ferror(archive)) {
                done = 1;
                Fail_Reading(out, error);
            } else if (i == 0) {
                done = 1; /* nothing there */
            }
        } else {
            str[i++] = (char)c;
            if (c == 0)
                done = 1;
        }
    }
    return i;
}

int Process_File_Data(struct World *world, FILE *archive, FILE *outfile, dword outfile_size,
                      dword *checksum)
{
    dword n = 0;
    size_t want;
    size_t count;
    int ok = 1;

    /* The host may move most of it itself; the loop below does what is
     * left and meets any end or failure that stopped it. */
    if (world->copy_data)
        n = world->copy_data(world, archive, outfile, outfile_size, checksum);
    while (n < outfile_size && ok) {
        want = outfile_size - n;
        if (want > sizeof buffer)
            want = sizeof buffer;
        count = fread(buffer, 1, want, archive);
        if (count < want)
            ok = 0; /* end of the archive or a failed read */
        if (checksum)
            *checksum = Checksum_Update(*checksum, buffer, count);
        if (count > 0 && fwrite(buffer, 1, count, outfile) != count)
            ok = 0;
        n += (dword)count;
    }
    return ok;
}

int Read_File_Size(FILE *archive, dword *file_size)
{
    byte b[QELPAK_SIZE_FIELD];

    if (fread(b, 1, sizeof b, archive) != sizeof b)
        return 0;
    *file_size = Read_Dword(b);
    return 1;
}

/* The copy failed: say whether writing, reading or the archive's end was
 * to blame. */
static int Copy_Failure(FILE *archive, FILE *fp)
{
    if (ferror(fp))
        return FAILURE_WRITING;
    if (ferror(archive))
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
static int Is_Made(const char *name, unsigned length, unsigned rules)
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
static int Make_Directories(struct World *world, FILE *out, int *error, int whole)
{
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
        if (!Is_Made(str, k, world->name_rules)) {
            kept = str[k];
            str[k] = 0;
            result = world->make_directory(world, str);
            why = result < 0 ? Host_Reason() : 0;
            if (result <= 0)
                Print(out, "Creating directory: %s\n", str);
            if (result < 0)
                Fail_Because(out, error, FAILURE_CREATING_DIRECTORY, str, why);
            str[k] = kept;
            if (result < 0)
                return 0;
        }
        if (!str[k])
            break;
    }
    for (k = 0; k < deepest; k++)
        made[k] = str[k];
    made[deepest] = 0;
    return 1;
}

/* After the last entry: the table's empty directories, each made with
 * the directories above it, as an entry's would be. */
static void Make_Empty_Directories(struct World *world, FILE *archive, FILE *out, int *error)
{
    dword k;

    if (Seek_File(archive, (File_Offset)Entry_Table_Directories(&table), SEEK_SET) != 0) {
        Fail_Reading(out, error);
        return;
    }
    for (k = 0; k < table.directory_count && !*error; k++) {
        str[0] = 0;
        Read_Archive_Name(archive, error, out);
        if (*error)
            break;
        if (Is_Unsafe_Entry_Name(directory, str, world->name_rules)) {
            Print(out, "Creating directory: %s\n", str);
            Fail(out, error, FAILURE_UNSAFE_PATH, str);
        } else {
            Make_Directories(world, out, error, 1);
        }
    }
}

/* A size field that is not there whole; `announced`, when not null, is
 * the entry to announce first. */
static void Fail_Size(FILE *archive, FILE *out, int *error, const char *announced)
{
    int failed = ferror(archive);
    const char *why = failed ? Host_Reason() : 0;

    if (announced)
        Print(out, "Extracting: %s\n", announced);
    Fail_Because(out, error, failed ? FAILURE_READING_ARCHIVE : FAILURE_READING_SIZE, archive_path, why);
}

static int Close_File(struct World *world, FILE *fp, const char *name, unsigned mode)
{
    if (world->close_file)
        return world->close_file(world, fp, name, mode);
    return fclose(fp) != 0;
}

static const char *const copyright = "Copyright (c) 2026 the QELPAK developers\n";

int Run_Extraction(struct World *world, const char *path, dword data_offset, dword table_offset,
                   FILE *out)
{
    int error = 0;
    int has_table = 0;
    int listed;
    FILE *archive;
    FILE *fp;
    dword file_size;
    dword checksum;
    struct Entry_Row row;
    /* A version 2 table covers each entry's name and size: the size is
     * read, and the two checked, before anything is made. */
    int sized_first = 0;
    int sized;
#if QELPAK_HAS_SETUP
    dword entry_number = 0;
#endif
    int i;

    row.content = 0;
    row.mode = QELPAK_MODE_ABSENT;

    Print(out, "QELPAK file extraction utility\n", "");
    Print(out, copyright, "");

    archive_path = path;
#if QELPAK_HAS_SETUP
    setup_name[0] = 0;
#endif
    archive = world->open_archive(world, path);
    if (!archive) {
        Fail_Because(out, &error, FAILURE_OPENING, path, Host_Reason());
    } else if (table_offset != QELPAK_UNPATCHED_OFFSET) {
        /* All of it is checked before anything is made. */
        has_table = 1;
        if (Entry_Table_Open(&table, archive, table_offset, data_offset, buffer, sizeof buffer) != 0)
            Fail(out, &error, FAILURE_DAMAGED_TABLE, "");
        sized_first = table.version != QELPAK_TABLE_V1_VERSION;
    }
    if (!error && Seek_File(archive, (File_Offset)data_offset, SEEK_SET) != 0) {
        /* Reading from the wrong place would take the image for the
         * archive. */
        Fail_Reading(out, &error);
    }

    if (!error) {
        i = Read_Archive_Name(archive, &error, out);
        if (!error && i == 0)
            Fail(out, &error, FAILURE_NO_DIRECTORY_NAME, "");
        else if (!error && has_table && !Entry_Table_Directory_Matches(&table, str, (unsigned)i))
            Fail(out, &error, FAILURE_DAMAGED_TABLE, "");
    }

    if (!error) {
        Print(out, "Creating directory: %s\n", str);
        if (Is_Unsafe_Directory_Name(str, world->name_rules))
            Fail(out, &error, FAILURE_UNSAFE_PATH, str);
        else if (world->make_directory(world, str) != 0)
            Fail_Because(out, &error, FAILURE_CREATING_DIRECTORY, str, Host_Reason());
        Copy_Name(directory, str);
        Copy_Name(made, str);

        if (!error) {
            while (!feof(archive) && !error) {
                fp = 0;
                str[0] = 0;
                file_size = 0;
                sized = 0;

                i = Read_Archive_Name(archive, &error, out);
                if (feof(archive) || error)
                    continue; /* the end of the archive, or a bad name */
#if QELPAK_HAS_SETUP
                entry_number++;
#endif

                /* The whole name is judged, and found in the table,
                 * before anything is made for it. */
                if (Is_Unsafe_Entry_Name(directory, str, world->name_rules)) {
                    Print(out, "Extracting: %s\n", str);
                    Fail(out, &error, FAILURE_UNSAFE_PATH, str);
                } else if (has_table && (listed = Entry_Table_Next(&table, archive, &row)) <= 0) {
                    Print(out, "Extracting: %s\n", str);
                    Fail_Because(out, &error, listed < 0 ? FAILURE_READING_ARCHIVE : FAILURE_NOT_IN_TABLE,
                                 listed < 0 ? archive_path : str, listed < 0 ? Host_Reason() : 0);
                } else if (sized_first && !(sized = Read_File_Size(archive, &file_size))) {
                    Fail_Size(archive, out, &error, str);
                } else if (sized_first && !Entry_Table_Entry_Matches(&table, &row, str, (unsigned)i, file_size)) {
                    Print(out, "Extracting: %s\n", str);
                    Fail(out, &error, FAILURE_DAMAGED_ENTRY, str);
                } else if (Make_Directories(world, out, &error, 0)) {
                    Print(out, "Extracting: %s\n", str);
                    if (!(fp = world->create_file(world, str)))
                        Fail_Because(out, &error, FAILURE_CREATING_FILE, str, Host_Reason());
                }

                if (!error && !sized && !Read_File_Size(archive, &file_size))
                    Fail_Size(archive, out, &error, 0);

                checksum = 0;
                if (!error && !Process_File_Data(world, archive, fp, file_size, has_table ? &checksum : 0)) {
                    i = Copy_Failure(archive, fp);
                    Fail_Because(out, &error, i, i == FAILURE_READING_ARCHIVE ? archive_path : str,
                                 i == FAILURE_DECODING ? 0 : Host_Reason());
                }
                if (!error && has_table && checksum != row.content)
                    Fail(out, &error, FAILURE_DECODING, str);

                /* Buffered bytes reach the disk only here, so a full disk
                 * may first show at the close.  A file that failed keeps
                 * the host's default mode. */
                if (fp && Close_File(world, fp, str, error ? QELPAK_MODE_ABSENT : row.mode) != 0 && !error)
                    Fail_Because(out, &error, FAILURE_WRITING, str, Host_Reason());
#if QELPAK_HAS_SETUP /* a host that runs no setup program (DOS) */
                if (!error && entry_number == Walk_Reports.setup_entry)
                    Copy_Name(setup_name, str);
#endif
            }
            /* An archive cut at an entry boundary ends cleanly; only the
             * table tells that entries are missing. */
            if (!error && has_table) {
                if (table.entries_read < table.entry_count)
                    Fail(out, &error, FAILURE_END_OF_FILE, "");
                else
                    Make_Empty_Directories(world, archive, out, &error);
            }
            Print(out, "Done\n", "");
        }
    }

    if (archive)
        fclose(archive);
    return error;
}

void Print_Number(FILE *out, Printed_Number value, int width)
{
    char digits[24];
    int n = 0;

    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (; width > n; width--)
        fwrite(" ", 1, 1, out);
    while (n > 0)
        fwrite(&digits[--n], 1, 1, out);
}

int Run_Name_Listing(struct World *world, const char *path, dword data_offset, dword table_offset,
                     FILE *out)
{
    int error = 0;
    int has_table = table_offset != QELPAK_UNPATCHED_OFFSET;
    int listed;
    int bytes;
    FILE *archive = world->open_archive(world, path);
    struct Entry_Row row;
    dword size = 0;
    dword count = 0;
    dword total = 0;
    size_t want;

    if (!archive) {
        Fail(out, &error, FAILURE_OPENING, path);
        return error;
    }
    /* The table is judged as the walk judges it, so that a listing that
     * ends cleanly is of a file whose run does not stop short. */
    if (has_table && Entry_Table_Open(&table, archive, table_offset, data_offset, buffer, sizeof buffer) != 0)
        Fail(out, &error, FAILURE_DAMAGED_TABLE, "");
    else if (Seek_File(archive, (File_Offset)data_offset, SEEK_SET) != 0 ||
             (bytes = Read_Archive_Name(archive, &error, out)) == 0) {
        if (!error)
            Fail(out, &error, FAILURE_NO_DIRECTORY_NAME, "");
    } else if (!error && has_table && !Entry_Table_Directory_Matches(&table, str, (unsigned)bytes)) {
        Fail(out, &error, FAILURE_DAMAGED_TABLE, "");
    } else if (!error) {
        Print(out, "%s\n", str);
    }
    while (!error) {
        str[0] = 0;
        bytes = Read_Archive_Name(archive, &error, out);
        if (feof(archive) || error)
            break;
        if (has_table && (listed = Entry_Table_Next(&table, archive, &row)) <= 0) {
            Fail(out, &error, listed < 0 ? FAILURE_READING_ARCHIVE : FAILURE_NOT_IN_TABLE, str);
            break;
        }
        if (!Read_File_Size(archive, &size)) {
            Fail(out, &error, ferror(archive) ? FAILURE_READING_ARCHIVE : FAILURE_READING_SIZE, "");
            break;
        }
        if (has_table && !Entry_Table_Entry_Matches(&table, &row, str, (unsigned)bytes, size)) {
            Fail(out, &error, FAILURE_DAMAGED_ENTRY, str);
            break;
        }
        Print_Number(out, size, 10);
        Print(out, "  %s\n", str);
        count++;
        total += size;
        /* Read through, not skipped: a content cut short shows. */
        for (; size > 0 && !error; size -= (dword)want) {
            want = size < sizeof buffer ? size : sizeof buffer;
            if (fread(buffer, 1, want, archive) != want)
                Fail(out, &error, ferror(archive) ? FAILURE_READING_ARCHIVE : FAILURE_DECODING, str);
        }
    }
    /* Cut at an entry boundary, the archive ends cleanly: only the table
     * tells that entries are missing. */
    if (!error && has_table && table.entries_read < table.entry_count)
        Fail(out, &error, FAILURE_END_OF_FILE, "");
    if (!error) {
        Print_Number(out, count, 0);
        Print(out, count == 1 ? " file, " : " files, ", "");
        Print_Number(out, total, 0);
        Print(out, total == 1 ? " byte\n" : " bytes\n", "");
    }
    fclose(archive);
    return error;
}
