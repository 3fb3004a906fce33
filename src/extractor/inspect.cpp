#include "inspect.h"

#include "extractor.h"

#include "../format/checksum.h"
#include "../format/entry_table.h"
#include "../format/file_offset.h"
#include "../format/names.h"

#include <stdlib.h>
#include <string.h>

/* Contents pass through this block when checked; listed ones are skipped. */
static byte block[65536];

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

/* The check's own state: every entry's name as seen, to compare the
 * entries with each other; all zero in a listing. */
struct Names {
    struct Seen *seen;
    dword count;
    dword *buckets;        /* 1 + the bucket's first entry; 0: none */
    dword mask;
    /* The first entry whose name is a directory that an earlier entry
     * needed (1 + its index; 0: none), and that earlier one: the run
     * fails there. */
    dword pending;
    dword pending_by;
    /* 1 once every name is kept, 0 for want of memory, -1 when the
     * stream could not be put back. */
    int known;
};

/* One pass over the archive, shared by the listing and the check: the walk
 * reads (its record reader, table, directory and setup name), and what
 * the pass counts on the way.  The reader keeps the name just read, its
 * size and row, and where the pass is: counted, not asked for, since each
 * ask costs a system call. */
struct Pass {
    struct Walk *walk;
    struct Records *records;
    const struct Stub_Inspection *ins;
    unsigned rules;
    Printed_Number index;  /* the entry's number, from 1 */
    Printed_Number bytes;  /* the total of the sizes */
    unsigned long long end; /* of the file */
    dword setup;           /* the setup program's entry; 0: none */
    unsigned setup_mode;
    struct Names names;
    int linked;            /* a symbolic link was met: no file may follow */
    /* A name read back, to compare with the one in `str`. */
    char stored[QELPAK_NAME_BUFFER];
#if QELPAK_HAS_WINDOWS_NAMES
    /* Windows ignores the case of more than ASCII letters: under its
     * rules a name is hashed and compared folded as Windows folds it (the
     * fold keeps every byte's place), here the name in `str`. */
    char compared[QELPAK_NAME_BUFFER];
#endif
};

/* The name in `str` as it is hashed and compared, once Fold_Name has
 * made it: folded where the stub judges Windows names, else `str` itself,
 * whose address the compiler knows. */
#if QELPAK_HAS_WINDOWS_NAMES
#define COMPARED(p) ((p)->compared)
#else
#define COMPARED(p) str
#endif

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
static int Tell_Other(const struct Pass *p, Printed_Number index, const char *name, const char *what,
                      Printed_Number other)
{
    FILE *err = p->ins->errors;

    if (p->ins->out)
        fflush(p->ins->out);
    Print_Name(err, p->walk->reports.program);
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

/* A problem of the file itself. */
static int Tell_Archive(const struct Pass *p, const char *what) { return Tell_Other(p, 0, "", what, 0); }

/* A problem of the entry just read, whose name is in `str`. */
static int Tell_Entry(const struct Pass *p, const char *what) { return Tell_Other(p, p->index, str, what, 0); }

static int Plural(FILE *out, Printed_Number n, const char *one, const char *many)
{
    Print_Number(out, n, 0);
    fputs(n == 1 ? one : many, out);
    return 0;
}

/* A stored name read into `str`: 0, or what went wrong with it.  The
 * reader's `name_bytes` are the bytes it took, its zero byte included; 0
 * when none was there. */
static const char *Read_Name(struct Pass *p)
{
    int fault = Records_Name(p->records);

    if (fault == RECORD_NAME_CUT)
        return "the name is cut short by the end of the file";
    if (fault == RECORD_NAME_TOO_LONG) {
        str[QELPAK_NAME_BUFFER - 1] = 0;
        return "the name has no zero byte within 256 bytes";
    }
    if (fault == RECORD_READ_FAILED)
        return "the file cannot be read";
    return 0;
}

/* The name just read is there: not the end of the archive. */
static int Name_Read(const struct Pass *p) { return p->records->name_bytes != 0; }

static const char cannot_read[] = "the file cannot be read";

#define HASH_START 2166136261u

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

static void Fold_Name(struct Pass *p)
{
    if (QELPAK_HAS_WINDOWS_NAMES)
        Folded(COMPARED(p), str, p->rules);
}

static dword Hash_Step(dword hash, char c, unsigned rules)
{
    return (hash ^ (byte)Compared_Byte(c, rules)) * 16777619u;
}

static void Forget_Names(struct Names *names)
{
    free(names->seen);
    free(names->buckets);
    names->seen = 0;
    names->buckets = 0;
    names->count = 0;
}

/* The entry just read, its name in `str` stored at `at`, kept in
 * names->seen (grown as needed).  Returns 0 when there is no memory for
 * it. */
static int Keep_Name(struct Pass *p, size_t *capacity, File_Offset at)
{
    struct Names *names = &p->names;
    struct Seen *grown;
    struct Seen *entry;
    dword k;

    if (names->count == *capacity) {
        grown = *capacity <= (size_t)-1 / 2 / sizeof *names->seen
                    ? (struct Seen *)realloc(names->seen, 2 * *capacity * sizeof *names->seen)
                    : 0;
        if (!grown)
            return 0;
        names->seen = grown;
        *capacity *= 2;
    }
    entry = &names->seen[names->count++];
    entry->at = at;
    entry->length = (unsigned char)(p->records->name_bytes - 1);
    entry->read_only = 0;
    entry->hash = HASH_START;
    Fold_Name(p);
    for (k = 0; COMPARED(p)[k]; k++)
        entry->hash = Hash_Step(entry->hash, COMPARED(p)[k], p->rules);
    return 1;
}

/* The names of the entries from here on, as far as they can be read: a
 * problem on the way is for the check's own reading to find and tell.
 * `expected` is the entry table's count (0: none).  Leaves the reader
 * where it was, and names->known as there said. */
static void Remember_Names(struct Pass *p, dword expected)
{
    struct Names *names = &p->names;
    struct Records *records = p->records;
    File_Offset start = records->at;
    File_Offset at;
    size_t capacity = expected ? expected : 1024;
    Content_Size size;
    dword k;
    int full;

    names->count = 0;
    names->pending = 0;
    names->seen = capacity <= (size_t)-1 / sizeof *names->seen
                      ? (struct Seen *)malloc(capacity * sizeof *names->seen)
                      : 0;
    full = !names->seen;
    while (!full) {
        if (Read_Name(p) != 0 || !Name_Read(p))
            break;
        /* The reader stands right behind the name. */
        at = records->at - (File_Offset)records->name_bytes;
        if (Records_Size(records) != RECORD_OK)
            break;
        full = !Keep_Name(p, &capacity, at);
        if (full)
            break;
        size = records->size;
        if ((unsigned long long)records->at > p->end ||
            (size < sizeof block ? Source_Read(records->source, block, size) != size
                                 : Records_Seek(records, records->at) != RECORD_OK))
            break;
    }
    if (!full) {
        for (names->mask = 1; names->mask < names->count; names->mask *= 2)
            ;
        names->buckets = (dword *)calloc(names->mask, sizeof *names->buckets);
        full = !names->buckets;
        names->mask--;
    }
    if (full)
        Forget_Names(names);
    for (k = names->count; k-- > 0;) {
        names->seen[k].next = names->buckets[names->seen[k].hash & names->mask];
        names->buckets[names->seen[k].hash & names->mask] = k + 1;
    }
    Source_Clear(records->source);
    names->known = Records_Seek(records, start) != RECORD_OK ? -1 : !full;
}

/* The first entry below `limit` (with `read_only`: of those, the ones
 * stored read-only) whose name is the first `length` bytes of the one in
 * `str` as compared (a whole name or the path up to a separator), of hash
 * `hash`, into *found.  Returns 1, 0 for none, -1 when the file cannot be
 * read. */
static int Find_Stored(struct Pass *p, dword hash, unsigned length, dword limit, int read_only, dword *found)
{
    const struct Names *names = &p->names;
    struct Byte_Source *source = p->records->source;
    const struct Seen *seen = names->seen;
    /* Where the reader is, right behind the name just read. */
    File_Offset back = p->records->at;
    dword k;
    unsigned i;
    int same;

    for (k = names->buckets[hash & names->mask]; k-- > 0 && k < limit; k = seen[k].next) {
        if (seen[k].hash != hash || seen[k].length != length || (read_only && !seen[k].read_only))
            continue;
        if (Source_Position(source, seen[k].at) != 0 || Source_Read(source, p->stored, length) != length)
            return -1;
        if (QELPAK_HAS_WINDOWS_NAMES) {
            p->stored[length] = 0;
            Folded(p->stored, p->stored, p->rules);
        }
        same = 1;
        for (i = 0; same && i < length; i++)
            same = Compared_Byte(p->stored[i], p->rules) == Compared_Byte(COMPARED(p)[i], p->rules);
        if (Source_Position(source, back) != 0)
            return -1;
        if (same) {
            *found = k;
            return 1;
        }
    }
    return 0;
}

/* What stops the run at entry `k`, whose name is in `str` and whose mode
 * is the reader's row's, for the entries before and after it; null when
 * nothing.  *other is the entry concerned, counted from 1.  Each directory
 * on its path is looked for among all the entries: an earlier one's file
 * is in the way, and a later one cannot be made where the directory is. */
static const char *Meets_Others(struct Pass *p, dword k, dword *other)
{
    struct Names *names = &p->names;
    dword hash = HASH_START;
    dword found = 0;
    unsigned i;
    int result;

    if (k >= names->count)
        return 0; /* beyond what could be read before: the reading tells */
    if (names->pending == k + 1) {
        *other = names->pending_by + 1;
        return "the name is a directory made for entry #";
    }
    Fold_Name(p);
    for (i = 0; COMPARED(p)[i]; i++) {
        if (i > 0 && Compared_Byte(COMPARED(p)[i], p->rules) == '/') {
            result = Find_Stored(p, hash, i, names->count, 0, &found);
            if (result < 0)
                return cannot_read;
            if (result && found < k) {
                *other = found + 1;
                return "a directory on its path is the file of entry #";
            }
            if (result && (!names->pending || found < names->pending - 1)) {
                names->pending = found + 1;
                names->pending_by = k;
            }
        }
        hash = Hash_Step(hash, COMPARED(p)[i], p->rules);
    }
    /* Only the last of the earlier entries of this name can be read-only:
     * one before it would have stopped the run at the next. */
    result = Find_Stored(p, hash, i, k, 1, &found);
    if (result < 0)
        return cannot_read;
    if (result) {
        *other = found + 1;
        return "entry # of this name is stored read-only, and a read-only file is not replaced";
    }
    names->seen[k].read_only = QELPAK_MODE_READ_ONLY(p->records->row.mode, p->rules);
    return 0;
}

/* What stops the run at the empty directory in `str`, made after every
 * entry: an entry's file on its path or at its name. */
static const char *Meets_Files(struct Pass *p, dword *other)
{
    dword hash = HASH_START;
    unsigned i;
    int result;

    Fold_Name(p);
    for (i = 0;; i++) {
        if (i > 0 && (!COMPARED(p)[i] || Compared_Byte(COMPARED(p)[i], p->rules) == '/')) {
            result = Find_Stored(p, hash, i, p->names.count, 0, other);
            if (result < 0)
                return cannot_read;
            if (result) {
                *other += 1;
                return COMPARED(p)[i] ? "an empty directory's path runs through the file of entry #"
                                      : "an empty directory has the name of the file of entry #";
            }
        }
        if (!COMPARED(p)[i])
            return 0;
        hash = Hash_Step(hash, COMPARED(p)[i], p->rules);
    }
}

static int Is_Same_Path(struct Pass *p, const char *a, const char *b)
{
    if (QELPAK_HAS_WINDOWS_NAMES) {
        a = Folded(p->stored, a, p->rules);
        b = Folded(COMPARED(p), b, p->rules);
    }
    while (*a && Compared_Byte(*a, p->rules) == Compared_Byte(*b, p->rules)) {
        a++;
        b++;
    }
    return !*a && !*b;
}

/* What a pass does beyond reading the archive: the listing's steps or
 * the check's.  Each returns 1 after a problem (told), 0 to go on. */
struct Pass_Steps {
    /* The directory record, just read: the entries' start. */
    int (*record)(struct Pass *p);
    /* The entry whose name was just read: its size, row and content. */
    int (*entry)(struct Pass *p);
    /* The empty directory just read. */
    int (*directory)(struct Pass *p);
    /* After everything read: the setup program. */
    int (*setup)(struct Pass *p);
    /* Around the totals line; `after` with the table and without. */
    const char *before;
    const char *after[2];
};

/* The pass's start: the archive opened, its length, the table and the
 * position of the archive.  Returns -1 when it cannot be opened (told), 1
 * after another problem, 0 when the directory record is next. */
static int Open_Pass(struct Pass *p)
{
    struct Walk *walk = p->walk;
    const struct Stub_Inspection *ins = p->ins;
    const char *why;
    File_Offset length = 0;

    p->records = &walk->records;
    p->rules = walk->world->name_rules;
    p->setup = ins->setup_entry == QELPAK_UNPATCHED_OFFSET ? 0 : ins->setup_entry;
    p->setup_mode = QELPAK_MODE_ABSENT;
    if (!Open_Archive(walk)) {
        why = walk->world->reason ? walk->world->reason(walk->world) : 0;
        Print_Name(ins->errors, walk->reports.program);
        fputs(": ", ins->errors);
        Print_Name(ins->errors, walk->path);
        fputs(": ", ins->errors);
        fputs(why ? why : "cannot be opened", ins->errors);
        fputs("\n", ins->errors);
        return -1;
    }
    walk->setup_name[0] = 0;

    if ((length = Source_Length(p->records->source)) < 0)
        return Tell_Archive(p, cannot_read);
    if (ins->table_offset != QELPAK_UNPATCHED_OFFSET &&
        Records_Table(p->records, &walk->table, ins->table_offset, ins->data_offset, block, sizeof block) !=
            RECORD_OK)
        return Tell_Archive(p, "the entry table is damaged");
    p->end = (unsigned long long)length;
#if QELPAK_HAS_BLOCKS
    if (ins->blocks_offset != QELPAK_UNPATCHED_OFFSET) {
        /* The records are the stored stream's, which ends where the
         * blocks whole in the file end. */
        if ((walk->blocks.fault = Open_Blocks(walk, ins->data_offset, ins->table_offset, ins->blocks_offset)) !=
            BLOCK_OK)
            return Tell_Archive(p, Block_Fault_Describe(&walk->blocks, (char *)block, sizeof block));
        if ((length = Source_Length(p->records->source)) < 0 || Records_Seek(p->records, 0) != RECORD_OK)
            return Tell_Archive(p, cannot_read);
        p->end = (unsigned long long)length;
        return 0;
    }
#endif
    if (ins->data_offset >= p->end || Records_Seek(p->records, (File_Offset)ins->data_offset) != RECORD_OK)
        return Tell_Archive(p, "no archive behind the extractor");
    /* The records of a table that asks for it begin behind the lead byte. */
    if (Records_Lead(p->records->table) && Records_Skip_Lead(p->records) != RECORD_OK)
        return Tell_Archive(p, "the entry table is damaged");
    return 0;
}

/* The directory record, read into `str` and against the table.  Returns
 * 1 after a problem. */
static int Read_Record(struct Pass *p)
{
    const char *why = Read_Name(p);

    if (why || !Name_Read(p))
        return Tell_Archive(p, why ? "the directory record cannot be read" : "no archive behind the extractor");
    if (Records_Directory_Recorded(p->records) != RECORD_OK)
        return Tell_Archive(p, "the directory record is not the one the entry table recorded");
    return 0;
}

/* Behind the directory record: its name kept, every entry to lie inside
 * it. */
static void Keep_Directory(struct Pass *p)
{
    char *directory = p->walk->directory;
    unsigned k;

    for (k = 0; (directory[k] = str[k]) != 0; k++)
        ;
}

/* The next entry's name into `str`, p->index counting it.  Returns 1
 * after a problem; Name_Read is false at the end of the archive. */
static int Read_Entry_Name(struct Pass *p)
{
    const char *why = Read_Name(p);

    if (why)
        return Tell_Other(p, p->index + 1, str, why, 0);
    if (Name_Read(p))
        p->index++;
    return 0;
}

/* The entry's row of the table, where the file has one.  Returns 1 after
 * a problem. */
static int Read_Entry_Row(struct Pass *p)
{
    int fault = Records_Row(p->records);

    if (fault != RECORD_OK)
        return Tell_Entry(p, fault == RECORD_NOT_IN_TABLE ? "not in the entry table" : cannot_read);
    return 0;
}

/* The entry's size, checked with its name against the table and against
 * the file's end; the setup program's name and mode, and the total, kept.
 * Returns 1 after a problem. */
static int Read_Entry_Size(struct Pass *p)
{
    struct Walk *walk = p->walk;
    struct Records *records = p->records;
    unsigned k;

    if (Records_Size(records) != RECORD_OK)
        return Tell_Entry(p, "the size field is cut short");
    if (Records_Recorded(records) != RECORD_OK)
        return Tell_Entry(p, "its name or size is not the one the entry table recorded");
    if ((unsigned long long)records->at > p->end)
        return Tell_Entry(p, "the content is cut short by the end of the file");
    if (p->index == p->setup) {
        for (k = 0; (walk->setup_name[k] = str[k]) != 0; k++)
            ;
        p->setup_mode = records->row.mode;
    } else if (p->setup && p->index > p->setup && Is_Same_Path(p, walk->setup_name, str)) {
        p->setup_mode = records->row.mode; /* a later entry replaces the file that is run */
    }
    p->bytes += records->size;
    return 0;
}

/* After the entries: the count against the table's, and the position at
 * the table's empty directories.  Returns 1 after a problem. */
static int Start_Directories(struct Pass *p)
{
    if (Records_End(p->records) != RECORD_OK)
        return Tell_Archive(p, "the archive holds fewer entries than its entry table counts");
    if (p->records->table && Records_Seek_Directories(p->records) != RECORD_OK)
        return Tell_Archive(p, cannot_read);
    return 0;
}

/* The number of empty directories the table lists. */
static dword Directory_Count(const struct Pass *p)
{
    return p->records->table ? p->records->table->directory_count : 0;
}

/* That the setup program is among the stored files.  Returns 1 after a
 * problem. */
static int Find_Setup(struct Pass *p)
{
    if (p->setup && !p->walk->setup_name[0])
        return Tell_Archive(p, "the setup program is not among the stored files");
    return 0;
}

/* The totals line, and the setup program. */
static void Print_Totals(const struct Pass *p, const struct Pass_Steps *steps)
{
    FILE *out = p->ins->out;

    if (!out)
        return;
    fputs(steps->before, out);
    Plural(out, p->index, " file, ", " files, ");
    Plural(out, p->bytes, " byte", " bytes");
    if (Directory_Count(p)) {
        fputs(", ", out);
        Plural(out, Directory_Count(p), " empty directory", " empty directories");
    }
    fputs(steps->after[p->records->table != 0], out);
    fputs("\n", out);
    if (p->setup) {
        fputs("runs ", out);
        Print_Name(out, p->walk->setup_name);
        fputs(" after extraction\n", out);
    }
}

/* The pass: the archive read as the walk reads it, record, entries, empty
 * directories, with `steps` doing the rest.  Returns 1 after a problem. */
static int Inspect(struct Walk *walk, const struct Stub_Inspection *ins, const struct Pass_Steps *steps)
{
    struct Pass pass;
    struct Pass *p = &pass;
    int problem;
    dword k;

    memset(p, 0, sizeof pass);
    p->walk = walk;
    p->ins = ins;
    problem = Open_Pass(p);
    if (problem < 0)
        return 1;
    if (!problem)
        problem = Read_Record(p) || steps->record(p);
    while (!problem && !(problem = Read_Entry_Name(p)) && Name_Read(p))
        problem = steps->entry(p);
    if (!problem)
        problem = Start_Directories(p);
    for (k = 0; k < Directory_Count(p) && !problem; k++) {
        if (Read_Name(p) != 0 || !Name_Read(p))
            problem = Tell_Archive(p, "the entry table is damaged");
        else
            problem = steps->directory(p);
    }
    if (!problem)
        problem = Find_Setup(p) || steps->setup(p);
    if (!problem)
        Print_Totals(p, steps);
#if QELPAK_HAS_BLOCKS
    /* The problem a damaged block made, as a cut file's: what was cut. */
    if (problem && walk->blocks.state && walk->blocks.fault > BLOCK_READ_FAILED)
        Tell_Archive(p, Block_Fault_Describe(&walk->blocks, p->stored, sizeof p->stored));
#endif
    Forget_Names(&p->names);
    Close_Archive(walk);
    return problem;
}

/* The listing's steps: the record's name, each entry's line (its content
 * passed), each empty directory's line. */
static int List_Record(struct Pass *p)
{
    FILE *out = p->ins->out;

    if (out) {
        Print_Name(out, str);
        fputs("\n", out);
    }
    Keep_Directory(p);
    return 0;
}

#if QELPAK_HAS_LINKS
/* A link's text, as the listing shows it. */
static char walk_link[QELPAK_NAME_BUFFER];
#endif

static int List_Entry(struct Pass *p)
{
    struct Records *records = p->records;
    FILE *out = p->ins->out;

    if (Read_Entry_Row(p) || Read_Entry_Size(p))
        return 1;
    if (out) {
        Print_Mode(out, QELPAK_HAS_LINKS && records->row.link == QELPAK_LINK_SYMBOLIC ? 'l' : '-',
                   records->row.mode);
        fputs("  ", out);
        Print_Number(out, records->size, 10);
        fputs("  ", out);
        Print_Name(out, str);
    }
#if QELPAK_HAS_LINKS
    /* A link shows what it leads to: "name -> target", or for a second
     * name of a file "name link to TARGET". */
    if (records->row.link != QELPAK_LINK_NONE) {
        if (Records_Link(records, walk_link) != RECORD_OK) {
            if (out)
                fputs("\n", out);
            return Tell_Entry(p, "its link's text cannot be read");
        }
        if (out) {
            fputs(records->row.link == QELPAK_LINK_SYMBOLIC ? " -> " : " link to ", out);
            Print_Name(out, walk_link);
            fputs("\n", out);
        }
        return 0;
    }
#endif
    if (out)
        fputs("\n", out);
    /* A small content is read past in the stream's buffer; a seek would
     * drop the buffer and read it all again. */
    if (records->size < sizeof block ? Source_Read(records->source, block, records->size) != records->size
                                     : Records_Seek(records, records->at) != RECORD_OK)
        return Tell_Entry(p, cannot_read);
    return 0;
}

static int List_Directory(struct Pass *p)
{
    FILE *out = p->ins->out;

    if (out) {
        Print_Mode(out, 'd', QELPAK_MODE_ABSENT);
        fputs("              ", out);
        Print_Name(out, str);
        fputs("\n", out);
    }
    return 0;
}

static int List_Setup(struct Pass *p)
{
    (void)p;
    return 0;
}

static const struct Pass_Steps listing = {List_Record, List_Entry, List_Directory, List_Setup, "", {"", ""}};

int Run_Listing(struct Walk *walk, const struct Stub_Inspection *inspection)
{
    return Inspect(walk, inspection, &listing);
}

/* The check's steps: the record's name, and every entry's names kept to
 * compare them. */
static int Check_Record(struct Pass *p)
{
    char shortfall[QELPAK_NAME_BUFFER + 24];
    int short_of;

    /* The room the run counts on, checked where the run checks it. */
    memcpy(shortfall, "not enough space here: ", 23);
    if ((short_of = Space_Shortfall(p->walk, shortfall + 23)) != 0)
        return Tell_Archive(p, short_of < 0 ? cannot_read : shortfall);
    if (!str[0])
        return Tell_Archive(p, "the directory name is empty, and no system makes it");
    if (Records_Judge(p->records, 0, p->rules) != RECORD_OK)
        return Tell_Archive(p, "the directory name is unsafe");
    Keep_Directory(p);
    Remember_Names(p, p->records->table ? p->records->table->entry_count : 0);
    if (p->names.known < 0)
        return Tell_Archive(p, cannot_read);
    return 0;
}

/* The entry whose name was just read: the name, its row, the other
 * entries, its size, and its content against its checksum. */
static int Check_Entry(struct Pass *p)
{
    struct Records *records = p->records;
    const char *why;
    dword other = 0;
    dword sum = 0;

    /* An empty name is no unsafe path, but creating it fails. */
    if (!str[0] || Records_Judge(records, p->walk->directory, p->rules) != RECORD_OK)
        return Tell_Entry(p, str[0] ? "the name does not stay inside the directory"
                                    : "the name is empty, and no system makes it");
    if (Read_Entry_Row(p))
        return 1;
    if (p->names.known > 0 && (why = Meets_Others(p, (dword)(p->index - 1), &other)) != 0)
        return Tell_Other(p, p->index, str, why, other);
    if (Read_Entry_Size(p))
        return 1;
#if QELPAK_HAS_LINKS
    /* A link is judged as the run judges it: where it lies in the
     * archive, then its text. */
    if (records->row.link == QELPAK_LINK_SYMBOLIC)
        p->linked = 1;
    else if (p->linked)
        return Tell_Entry(p, "it comes after a symbolic link, where the run makes no file");
    else if (records->row.link != QELPAK_LINK_NONE && records->row.link >= p->index)
        return Tell_Entry(p, "it is a second name of no earlier entry");
    if (records->row.link != QELPAK_LINK_NONE) {
        int fault = Records_Link(records, walk_link);

        if (fault == RECORD_OK && records->row.link == QELPAK_LINK_SYMBOLIC) {
            fault = Records_Judge_Link(records, walk_link, p->rules);
        } else if (fault == RECORD_OK) {
            records->rule = Is_Unsafe_Entry_Name(p->walk->directory, walk_link, p->rules);
            fault = records->rule ? RECORD_UNSAFE_NAME : RECORD_OK;
        }
        if (fault == RECORD_CONTENT_MISMATCH)
            return Tell_Entry(p, "the content does not match its checksum");
        if (fault == RECORD_UNSAFE_NAME)
            return Tell_Entry(p, records->row.link == QELPAK_LINK_SYMBOLIC
                                     ? "the link's target does not stay inside the directory"
                                     : "the name it is a second name of does not stay inside the directory");
        return fault != RECORD_OK ? Tell_Entry(p, cannot_read) : 0;
    }
#endif
    if (Records_Pass(records, block, sizeof block, &sum) != RECORD_OK)
        return Tell_Entry(p, cannot_read);
    if (records->table && sum != records->row.content)
        return Tell_Entry(p, "the content does not match its checksum");
    return 0;
}

static int Check_Directory(struct Pass *p)
{
    const char *why;
    dword other = 0;

    if (!str[0] || Records_Judge(p->records, p->walk->directory, p->rules) != RECORD_OK)
        return Tell_Archive(p, "an empty directory's name does not stay inside the directory");
    if (p->names.known > 0 && (why = Meets_Files(p, &other)) != 0)
        return Tell_Other(p, 0, "", why, other);
    return 0;
}

/* That the run can start the setup program: without a table it gets a
 * new file's mode, with no execute bit.  And nothing is claimed that was
 * not checked. */
static int Check_Setup(struct Pass *p)
{
    if (p->setup && (p->setup_mode == QELPAK_MODE_ABSENT || !(p->setup_mode & 0111)))
        return Tell_Archive(p, p->records->table ? "the setup program is stored without an execute bit"
                                                 : "the setup program has no execute bit without an entry table");
    if (!p->names.known)
        return Tell_Archive(p, "the names were not checked against each other, for want of memory; "
                               "all else holds");
    return 0;
}

static const struct Pass_Steps check = {Check_Record, Check_Entry, Check_Directory, Check_Setup, "OK: ",
                                        {", no checksums stored", ", every content matches its checksum"}};

int Run_Check(struct Walk *walk, const struct Stub_Inspection *inspection)
{
    return Inspect(walk, inspection, &check);
}
