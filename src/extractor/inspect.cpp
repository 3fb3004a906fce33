#include "inspect.h"

#include "extractor.h"

#include "../format/checksum.h"
#include "../format/entry_table.h"
#include "../format/file_offset.h"
#include "../format/names.h"

#include <stdlib.h>

/* Contents pass through this block when checked; listed ones are skipped. */
static byte block[65536];

/* The table of this run, read alongside the archive as the walk reads it. */
static struct Entry_Table table;

static char directory[QELPAK_NAME_BUFFER];

/* A mode as `ls -l` and `qelpak list -l` show it: the kind, then the
 * permission bits, '?' for each where the file leaves them to the host. */
static void Print_Mode(FILE *out, char kind, unsigned mode)
{
    static const char letters[] = "rwxrwxrwx";
    int k;

    fputc(kind, out);
    for (k = 0; k < 9; k++)
        fputc(mode == QELPAK_MODE_ABSENT ? '?' : mode & (0400u >> k) ? letters[k] : '-', out);
}

/* "PROGRAM: entry 3 'NAME': WHAT" (`index` 0: about the file itself), each
 * '#' of WHAT the number `other`, another entry's. */
static int Tell_Other(const struct Inspection *ins, Printed_Number index, const char *name,
                      const char *what, Printed_Number other)
{
    FILE *err = ins->errors;

    if (ins->out)
        fflush(ins->out);
    Print_Name(err, ins->program);
    fputs(": ", err);
    if (index) {
        fputs("entry ", err);
        Print_Number(err, index, 0);
        fputs(" '", err);
        Print_Name(err, name);
        fputs("': ", err);
    }
    for (; *what; what++)
        if (*what == '#')
            Print_Number(err, other, 0);
        else
            fputc(*what, err);
    fputs("\n", err);
    return 1;
}

static int Tell(const struct Inspection *ins, Printed_Number index, const char *name, const char *what)
{
    return Tell_Other(ins, index, name, what, 0);
}

static int Plural(FILE *out, Printed_Number n, const char *one, const char *many)
{
    Print_Number(out, n, 0);
    fputs(n == 1 ? one : many, out);
    return 0;
}

/* A stored name read into `str`: 0, or what went wrong with it.  *present
 * is the bytes it took, its zero byte included; 0 when none was there. */
static const char *Read_Name(FILE *archive, int *present)
{
    int error = 0;

    str[0] = 0;
    *present = Read_Archive_Name(archive, &error, 0);
    if (error == FAILURE_END_OF_FILE)
        return "the name is cut short by the end of the file";
    if (error == FAILURE_NAME_TOO_LONG)
        return "the name has no zero byte within 256 bytes";
    if (error)
        return "the file cannot be read";
    return 0;
}

/* What --check keeps of each entry to find, as the run would on the disk,
 * a path through an earlier file, a name that is a directory an entry
 * needed, and a read-only file replaced: the hash of the entry's whole
 * path as the host compares names, and where its name is stored, so that
 * a match of hashes is confirmed by reading that name back.  The entries
 * of one hash are chained from a bucket.  About 32 bytes an entry. */
struct Seen {
    File_Offset at;        /* of the stored name */
    dword hash;
    dword next;            /* 1 + the next entry of its bucket; 0: none */
    unsigned char length;  /* of the name, its zero byte not counted */
    unsigned char read_only;
};

static struct Seen *seen;
static dword seen_count;
static dword *buckets; /* 1 + the bucket's first entry; 0: none */
static dword bucket_mask;

/* The first entry whose name is a directory that an earlier entry needed
 * (1 + its index; 0: none), and that earlier one: the run fails there. */
static dword pending;
static dword pending_by;

/* A name read back, to compare with the one in `str`. */
static char stored[QELPAK_NAME_BUFFER];

static const char cannot_read[] = "the file cannot be read";

#define HASH_START 2166136261u

#if QELPAK_HAS_WINDOWS_NAMES
/* Windows ignores the case of more than ASCII letters: under its rules a
 * name is hashed and compared folded as Windows folds it (the fold keeps
 * every byte's place), here the name in `str`. */
static char compared[QELPAK_NAME_BUFFER];
#define COMPARED compared

/* `from` copied to `to` with its zero byte, folded under Windows rules. */
static const char *Folded(char *to, const char *from, unsigned rules)
{
    unsigned length = 0;
    unsigned at;

    while ((to[length] = from[length]) != 0)
        length++;
    if (rules & QELPAK_RULES_WINDOWS)
        for (at = 0; at < length;)
            at += Windows_Fold_Character(to + at, length - at);
    return to;
}
#else
#define COMPARED str
#endif

static dword Hash_Step(dword hash, char c, unsigned rules)
{
    return (hash ^ (byte)Compared_Byte(c, rules)) * 16777619u;
}

static void Forget_Names(void)
{
    free(seen);
    free(buckets);
    seen = 0;
    buckets = 0;
    seen_count = 0;
}

/* The names of the entries from `start` on, as far as they can be read:
 * a problem on the way is for the check's own reading to find and tell.
 * `expected` is the entry table's count (0: none).  Leaves the stream at
 * `start`.  Returns 1, 0 when there is no memory for them (and keeps
 * nothing), -1 when the stream cannot be put back. */
static int Remember_Names(FILE *archive, File_Offset start, unsigned long long end, dword expected,
                          unsigned rules)
{
    unsigned long long at = (unsigned long long)start;
    size_t capacity = expected ? expected : 1024;
    struct Seen *grown;
    struct Seen *entry;
    int present;
    dword size;
    dword k;
    int full;

    seen_count = 0;
    pending = 0;
    seen = capacity <= (size_t)-1 / sizeof *seen ? (struct Seen *)malloc(capacity * sizeof *seen) : 0;
    full = !seen;
    while (!full) {
        if (Read_Name(archive, &present) != 0 || !present || !Read_File_Size(archive, &size))
            break;
        if (seen_count == capacity) {
            grown = capacity <= (size_t)-1 / 2 / sizeof *seen
                        ? (struct Seen *)realloc(seen, 2 * capacity * sizeof *seen)
                        : 0;
            full = !grown;
            if (full)
                break;
            seen = grown;
            capacity *= 2;
        }
        entry = &seen[seen_count++];
        entry->at = (File_Offset)at;
        entry->length = (unsigned char)(present - 1);
        entry->read_only = 0;
        entry->hash = HASH_START;
#if QELPAK_HAS_WINDOWS_NAMES
        Folded(compared, str, rules);
#endif
        for (k = 0; COMPARED[k]; k++)
            entry->hash = Hash_Step(entry->hash, COMPARED[k], rules);
        at += (unsigned long long)present + QELPAK_SIZE_FIELD + size;
        if (at > end || (size < sizeof block ? fread(block, 1, size, archive) != size
                                             : Seek_File(archive, (File_Offset)at, SEEK_SET) != 0))
            break;
    }
    if (!full) {
        for (bucket_mask = 1; bucket_mask < seen_count; bucket_mask *= 2)
            ;
        buckets = (dword *)calloc(bucket_mask, sizeof *buckets);
        full = !buckets;
        bucket_mask--;
    }
    if (full)
        Forget_Names();
    for (k = seen_count; k-- > 0;) {
        seen[k].next = buckets[seen[k].hash & bucket_mask];
        buckets[seen[k].hash & bucket_mask] = k + 1;
    }
    clearerr(archive);
    if (Seek_File(archive, start, SEEK_SET) != 0)
        return -1;
    return !full;
}

/* The first entry below `limit` (with `read_only`: of those, the ones
 * stored read-only) whose name is the first `length` bytes of `str` (a
 * whole name or the path up to a separator), of
 * hash `hash`, into *found.  Returns 1, 0 for none, -1 when the file
 * cannot be read. */
static int Find_Stored(FILE *archive, dword hash, unsigned length, dword limit, int read_only,
                       unsigned rules, dword *found)
{
    File_Offset back;
    dword k;
    unsigned i;
    int same;

    for (k = buckets[hash & bucket_mask]; k-- > 0 && k < limit; k = seen[k].next) {
        if (seen[k].hash != hash || seen[k].length != length || (read_only && !seen[k].read_only))
            continue;
        back = Tell_File(archive);
        if (back < 0 || Seek_File(archive, seen[k].at, SEEK_SET) != 0 ||
            fread(stored, 1, length, archive) != length)
            return -1;
#if QELPAK_HAS_WINDOWS_NAMES
        stored[length] = 0;
        Folded(stored, stored, rules);
#endif
        same = 1;
        for (i = 0; same && i < length; i++)
            same = Compared_Byte(stored[i], rules) == Compared_Byte(COMPARED[i], rules);
        if (Seek_File(archive, back, SEEK_SET) != 0)
            return -1;
        if (same) {
            *found = k;
            return 1;
        }
    }
    return 0;
}

/* What stops the run at entry `k`, whose name is in `str` and whose mode
 * is `mode`, for the entries before and after it; null when nothing.
 * *other is the entry concerned, counted from 1.  Each directory on its
 * path is looked for among all the entries: an earlier one's file is in
 * the way, and a later one cannot be made where the directory is. */
static const char *Meets_Others(FILE *archive, dword k, unsigned mode, unsigned rules, dword *other)
{
    dword hash = HASH_START;
    dword found = 0;
    unsigned i;
    int result;

    if (k >= seen_count)
        return 0; /* beyond what could be read before: the reading tells */
    if (pending == k + 1) {
        *other = pending_by + 1;
        return "the name is a directory made for entry #";
    }
#if QELPAK_HAS_WINDOWS_NAMES
    Folded(compared, str, rules);
#endif
    for (i = 0; COMPARED[i]; i++) {
        if (i > 0 && Compared_Byte(COMPARED[i], rules) == '/') {
            result = Find_Stored(archive, hash, i, seen_count, 0, rules, &found);
            if (result < 0)
                return cannot_read;
            if (result && found < k) {
                *other = found + 1;
                return "a directory on its path is the file of entry #";
            }
            if (result && (!pending || found < pending - 1)) {
                pending = found + 1;
                pending_by = k;
            }
        }
        hash = Hash_Step(hash, COMPARED[i], rules);
    }
    /* Only the last of the earlier entries of this name can be read-only:
     * one before it would have stopped the run at the next. */
    result = Find_Stored(archive, hash, i, k, 1, rules, &found);
    if (result < 0)
        return cannot_read;
    if (result) {
        *other = found + 1;
        return "entry # of this name is stored read-only, and a read-only file is not replaced";
    }
    seen[k].read_only = QELPAK_MODE_READ_ONLY(mode, rules);
    return 0;
}

/* What stops the run at the empty directory in `str`, made after every
 * entry: an entry's file on its path or at its name. */
static const char *Meets_Files(FILE *archive, unsigned rules, dword *other)
{
    dword hash = HASH_START;
    unsigned i;
    int result;

#if QELPAK_HAS_WINDOWS_NAMES
    Folded(compared, str, rules);
#endif
    for (i = 0;; i++) {
        if (i > 0 && (!COMPARED[i] || Compared_Byte(COMPARED[i], rules) == '/')) {
            result = Find_Stored(archive, hash, i, seen_count, 0, rules, other);
            if (result < 0)
                return cannot_read;
            if (result) {
                *other += 1;
                return COMPARED[i] ? "an empty directory's path runs through the file of entry #"
                                   : "an empty directory has the name of the file of entry #";
            }
        }
        if (!COMPARED[i])
            return 0;
        hash = Hash_Step(hash, COMPARED[i], rules);
    }
}

static int Is_Same_Path(const char *a, const char *b, unsigned rules)
{
#if QELPAK_HAS_WINDOWS_NAMES
    a = Folded(stored, a, rules);
    b = Folded(compared, b, rules);
#endif
    while (*a && Compared_Byte(*a, rules) == Compared_Byte(*b, rules)) {
        a++;
        b++;
    }
    return !*a && !*b;
}

static int Inspect(struct World *world, const struct Inspection *ins, int check)
{
    FILE *archive;
    FILE *out = ins->out;
    /* The names' failures, and their reasons, are this run's to tell:
     * the walk's own reports are set aside until it is done. */
    struct Walk_Reports kept = Walk_Reports;
    int has_table = ins->table_offset != QELPAK_UNPATCHED_OFFSET;
    int present;
    int problem = 0;
    const char *why;
    Printed_Number index = 0;
    Printed_Number bytes = 0;
    unsigned long long at = 0;
    unsigned long long end = 0;
    File_Offset length = 0;
    dword setup = ins->setup_entry == QELPAK_UNPATCHED_OFFSET ? 0 : ins->setup_entry;
    dword size;
    dword sum;
    struct Entry_Row row;
    unsigned setup_mode = QELPAK_MODE_ABSENT;
    size_t want;
    size_t got;
    dword k;
    dword other = 0;
    int names_known = 0;

    row.content = 0;
    row.mode = QELPAK_MODE_ABSENT;
    archive = world->open_archive(world, ins->path);
    if (!archive) {
        why = Walk_Reports.reason ? Walk_Reports.reason() : 0;
        Print_Name(ins->errors, ins->program);
        fputs(": ", ins->errors);
        Print_Name(ins->errors, ins->path);
        fputs(": ", ins->errors);
        fputs(why ? why : "cannot be opened", ins->errors);
        fputs("\n", ins->errors);
        return 1;
    }
    Walk_Reports.failures = 0;
    Walk_Reports.reasons = 0;
    setup_name[0] = 0;

    if (Seek_File(archive, 0, SEEK_END) != 0 || (length = Tell_File(archive)) < 0)
        problem = Tell(ins, 0, "", "the file cannot be read");
    else if (has_table && Entry_Table_Open(&table, archive, ins->table_offset, ins->data_offset, block,
                                           sizeof block) != 0)
        problem = Tell(ins, 0, "", "the entry table is damaged");
    else if (ins->data_offset >= (end = (unsigned long long)length) || Seek_File(archive, (File_Offset)ins->data_offset, SEEK_SET) != 0)
        problem = Tell(ins, 0, "", "no archive behind the extractor");

    if (!problem) {
        if ((why = Read_Name(archive, &present)) != 0 || !present)
            problem = Tell(ins, 0, "", why ? "the directory record cannot be read" : "no archive behind the extractor");
        else if (has_table && !Entry_Table_Directory_Matches(&table, str, (unsigned)present))
            problem = Tell(ins, 0, "", "the directory record is not the one the entry table recorded");
        else if (check && !str[0])
            problem = Tell(ins, 0, "", "the directory name is empty, and no system makes it");
        else if (check && Is_Unsafe_Directory_Name(str, world->name_rules))
            problem = Tell(ins, 0, "", "the directory name is unsafe");
        else if (out && !check) {
            Print_Name(out, str);
            fputs("\n", out);
        }
        for (k = 0; (directory[k] = str[k]) != 0; k++)
            ;
        /* From here on the position is counted, not asked for: each ask
         * costs a system call. */
        if (!problem && (at = (unsigned long long)Tell_File(archive)) > end)
            problem = Tell(ins, 0, "", "the file cannot be read");
        if (!problem && check) {
            names_known = Remember_Names(archive, (File_Offset)at, end, has_table ? table.entry_count : 0,
                                         world->name_rules);
            if (names_known < 0)
                problem = Tell(ins, 0, "", cannot_read);
        }
    }

    while (!problem) {
        if ((why = Read_Name(archive, &present)) != 0) {
            problem = Tell(ins, index + 1, str, why);
            break;
        }
        if (!present)
            break;
        index++;
        /* An empty name is no unsafe path, but creating it fails. */
        if (check && (!str[0] || Is_Unsafe_Entry_Name(directory, str, world->name_rules))) {
            problem = Tell(ins, index, str, str[0] ? "the name does not stay inside the directory"
                                                   : "the name is empty, and no system makes it");
            break;
        }
        if (has_table) {
            k = (dword)Entry_Table_Next(&table, archive, &row);
            if (k != 1) {
                problem = Tell(ins, index, str, k == 0 ? "not in the entry table" : "the file cannot be read");
                break;
            }
        }
        if (names_known > 0 && (why = Meets_Others(archive, (dword)(index - 1), row.mode, world->name_rules, &other)) != 0) {
            problem = Tell_Other(ins, index, str, why, other);
            break;
        }
        if (!Read_File_Size(archive, &size)) {
            problem = Tell(ins, index, str, "the size field is cut short");
            break;
        }
        if (has_table && !Entry_Table_Entry_Matches(&table, &row, str, (unsigned)present, size)) {
            problem = Tell(ins, index, str, "its name or size is not the one the entry table recorded");
            break;
        }
        at += (unsigned long long)present + QELPAK_SIZE_FIELD;
        if (at + size > end) {
            problem = Tell(ins, index, str, "the content is cut short by the end of the file");
            break;
        }
        at += size; /* behind the content */
        if (index == setup) {
            for (k = 0; (setup_name[k] = str[k]) != 0; k++)
                ;
            setup_mode = row.mode;
        } else if (setup && index > setup && Is_Same_Path(setup_name, str, world->name_rules)) {
            setup_mode = row.mode; /* a later entry replaces the file that is run */
        }
        bytes += size;
        if (check) {
            sum = 0;
            for (; size > 0; size -= (dword)got) {
                want = size < sizeof block ? size : sizeof block;
                got = fread(block, 1, want, archive);
                if (got != want)
                    break;
                sum = Checksum_Update(sum, block, got);
            }
            if (size > 0) {
                problem = Tell(ins, index, str, "the file cannot be read");
                break;
            }
            if (has_table && sum != row.content) {
                problem = Tell(ins, index, str, "the content does not match its checksum");
                break;
            }
        } else {
            if (out) {
                Print_Mode(out, '-', row.mode);
                fputs("  ", out);
                Print_Number(out, size, 10);
                fputs("  ", out);
                Print_Name(out, str);
                fputs("\n", out);
            }
            /* A small content is read past in the stream's buffer; a seek
             * would drop the buffer and read it all again. */
            if (size < sizeof block ? fread(block, 1, size, archive) != size
                                    : Seek_File(archive, (File_Offset)at, SEEK_SET) != 0) {
                problem = Tell(ins, index, str, "the file cannot be read");
                break;
            }
        }
    }

    if (!problem && has_table && table.entries_read < table.entry_count)
        problem = Tell(ins, 0, "", "the archive holds fewer entries than its entry table counts");

    /* The empty directories, as the walk makes them after the entries. */
    if (!problem && has_table) {
        if (Seek_File(archive, (File_Offset)Entry_Table_Directories(&table), SEEK_SET) != 0)
            problem = Tell(ins, 0, "", "the file cannot be read");
        for (k = 0; k < table.directory_count && !problem; k++) {
            if (Read_Name(archive, &present) != 0 || !present)
                problem = Tell(ins, 0, "", "the entry table is damaged");
            else if (check && (!str[0] || Is_Unsafe_Entry_Name(directory, str, world->name_rules)))
                problem = Tell(ins, 0, "", "an empty directory's name does not stay inside the directory");
            else if (names_known > 0 && (why = Meets_Files(archive, world->name_rules, &other)) != 0)
                problem = Tell_Other(ins, 0, "", why, other);
            else if (out && !check) {
                Print_Mode(out, 'd', QELPAK_MODE_ABSENT);
                fputs("              ", out);
                Print_Name(out, str);
                fputs("\n", out);
            }
        }
    }

    if (!problem && setup) {
        if (!setup_name[0])
            problem = Tell(ins, 0, "", "the setup program is not among the stored files");
        /* Without a table it gets a new file's mode, with no execute bit. */
        else if (check && (setup_mode == QELPAK_MODE_ABSENT || !(setup_mode & 0111)))
            problem = Tell(ins, 0, "", has_table ? "the setup program is stored without an execute bit"
                                                 : "the setup program has no execute bit without an entry table");
    }

    /* Nothing is claimed that was not checked. */
    if (!problem && check && !names_known)
        problem = Tell(ins, 0, "", "the names were not checked against each other, for want of memory; "
                                   "all else holds");

    if (!problem && out) {
        if (check)
            fputs("OK: ", out);
        Plural(out, index, " file, ", " files, ");
        Plural(out, bytes, " byte", " bytes");
        if (has_table && table.directory_count)
        {
            fputs(", ", out);
            Plural(out, table.directory_count, " empty directory", " empty directories");
        }
        if (check)
            fputs(has_table ? ", every content matches its checksum" : ", no checksums stored", out);
        fputs("\n", out);
        if (setup) {
            fputs("runs ", out);
            Print_Name(out, setup_name);
            fputs(" after extraction\n", out);
        }
    }

    Forget_Names();
    Walk_Reports = kept;
    fclose(archive);
    return problem;
}

int Run_Listing(struct World *world, const struct Inspection *inspection)
{
    return Inspect(world, inspection, 0);
}

int Run_Check(struct World *world, const struct Inspection *inspection)
{
    return Inspect(world, inspection, 1);
}
