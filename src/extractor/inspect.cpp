#include "inspect.h"

#include "extractor.h"

#include "../format/checksum.h"
#include "../format/entry_table.h"
#include "../format/file_offset.h"
#include "../format/names.h"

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

/* "PROGRAM: entry 3 'NAME': WHAT" (`index` 0: about the file itself). */
static int Tell(const struct Inspection *ins, unsigned long long index, const char *name,
                const char *what)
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
    fputs(what, err);
    fputs("\n", err);
    return 1;
}

static int Plural(FILE *out, unsigned long long n, const char *one, const char *many)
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
    unsigned long long index = 0;
    unsigned long long bytes = 0;
    unsigned long long at = 0;
    unsigned long long end = 0;
    File_Offset length = 0;
    dword setup = ins->setup_entry == QELPAK_UNPATCHED_OFFSET ? 0 : ins->setup_entry;
    dword size;
    dword sum;
    dword expected = 0;
    unsigned mode = QELPAK_MODE_ABSENT;
    unsigned setup_mode = QELPAK_MODE_ABSENT;
    size_t want;
    size_t got;
    dword k;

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
    }

    while (!problem) {
        if ((why = Read_Name(archive, &present)) != 0) {
            problem = Tell(ins, index + 1, str, why);
            break;
        }
        if (!present)
            break;
        index++;
        if (check && Is_Unsafe_Entry_Name(directory, str, world->name_rules)) {
            problem = Tell(ins, index, str, "the name does not stay inside the directory");
            break;
        }
        if (has_table) {
            k = (dword)Entry_Table_Next(&table, archive, &expected, &mode);
            if (k != 1) {
                problem = Tell(ins, index, str, k == 0 ? "not in the entry table" : "the file cannot be read");
                break;
            }
        }
        if (!Read_File_Size(archive, &size)) {
            problem = Tell(ins, index, str, "the size field is cut short");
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
            setup_mode = mode;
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
            if (has_table && sum != expected) {
                problem = Tell(ins, index, str, "the content does not match its checksum");
                break;
            }
        } else {
            if (out) {
                Print_Mode(out, '-', mode);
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
            else if (check && Is_Unsafe_Entry_Name(directory, str, world->name_rules))
                problem = Tell(ins, 0, "", "an empty directory's name does not stay inside the directory");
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
        else if (check && has_table && (setup_mode == QELPAK_MODE_ABSENT || !(setup_mode & 0111)))
            problem = Tell(ins, 0, "", "the setup program is stored without an execute bit");
    }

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
