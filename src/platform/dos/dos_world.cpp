/* Host layer for DOS: the walk's world over INT 21h, and the program's
 * arguments, which only DOS itself can tell. */
#include "../../format/byte_source.h"
#include "../../format/layout.h"
#include "../../format/names.h"
#include "../platform.h"
#include "dos_services.h"

#include <stdio.h>

/* Names and small contents come out of this buffer; larger contents are
 * read straight into the walk's own block. */
static unsigned char archive_buffer[8192];

/* The walk keeps one archive and at most one output file open at a time. */
static FILE archive_stream;
static FILE output_stream;

static FILE *Open_Stream(FILE *stream, unsigned short handle, unsigned char *buffer,
                         unsigned capacity)
{
    stream->handle = handle;
    stream->buffer = buffer;
    stream->capacity = capacity;
    stream->next = 0;
    stream->count = 0;
    stream->eof = 0;
    stream->error = 0;
    stream->text = 0;
    return stream;
}

static struct File_Source archive_source;

static struct Byte_Source *Dos_Open_Archive(struct World *self, const char *path)
{
    unsigned short handle;

    (void)self;
    if (Dos_Open(path, &handle) != 0)
        return 0;
    return File_Source_Open(&archive_source,
                            Open_Stream(&archive_stream, handle, archive_buffer, sizeof archive_buffer));
}

/* DOS makes one level and refuses an existing name or a missing parent,
 * as the walk expects; an empty name is refused here, before DOS could
 * take it for the current directory.  Below the first, a directory that
 * is there already is taken as it is. */
static int made_first;

static int Dos_Make_Directory_Level(struct World *self, const char *name)
{
    unsigned attributes;

    (void)self;
    if (!name[0])
        return -1;
    if (Dos_Make_Directory(name) == 0) {
        made_first = 1;
        return 0;
    }
    return made_first && Dos_Get_Attributes(name, &attributes) == 0 &&
                   (attributes & DOS_ATTRIBUTE_DIRECTORY)
               ? 1
               : -1;
}

/* DOS refuses a read-only file, a directory and a missing directory on
 * the path, and leaves the file alone when it does. */
static FILE *Dos_Create_File(struct World *self, const char *name)
{
    unsigned short handle;

    (void)self;
    if (Dos_Create(name, &handle) != 0)
        return 0;
    return Open_Stream(&output_stream, handle, 0, 0);
}

/* DOS keeps a file's time as a date and a time of day, local time by
 * convention (DOS knows no zone: the stored UTC is written as it is),
 * in 2-second steps from 1980-01-01 to the end of 2107; an earlier time
 * is the first DOS keeps, a later one the last. */
#define DOS_FIRST_SECOND 315532800LL /* 1980-01-01 00:00:00 UTC */
#define DOS_END_SECOND 4354819200LL  /* 2108-01-01 */
#define DOS_LAST_DATE_TIME (((dword)127 << 9 | 12 << 5 | 31) << 16 | 23 << 11 | 59 << 5 | 29)

static const byte month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

/* Year by year and month by month: at most 128 and 12 steps, and fewer
 * bytes than the closed form. */
extern "C" dword Dos_Date_Time(const struct Entry_Time *time)
{
    long long seconds = time->seconds;
    dword s, days, year = 0, month = 0, length, leap;

    if (seconds < DOS_FIRST_SECOND)
        seconds = DOS_FIRST_SECOND;
    if (seconds >= DOS_END_SECOND)
        return DOS_LAST_DATE_TIME;
    s = (dword)(seconds - DOS_FIRST_SECOND);
    days = s / 86400;
    s %= 86400;
    for (;;) {
        leap = (year & 3) == 0 && year != 2100 - 1980;
        if (days < 365 + leap)
            break;
        days -= 365 + leap;
        year++;
    }
    while (days >= (length = month_days[month] + (month == 1 && leap))) {
        days -= length;
        month++;
    }
    return (year << 9 | (month + 1) << 5 | (days + 1)) << 16 | (s / 3600) << 11 | (s / 60 % 60) << 5 |
           (s % 60) / 2;
}

/* DOS keeps one permission: a file is read-only or not.  A stored mode
 * that lets no one write the file makes it read-only; any other mode, and
 * none, leaves it as DOS made it.  The time goes on the open handle after
 * the last write, the attribute on the file once it is closed, whole: a
 * failure to give either is reported as the file's own, and the file
 * stays.  A file not kept is deleted: DOS writes it under its own name,
 * so nothing of a content that failed its check is left there (nor of a
 * file of that name before, which its create emptied). */
static int Dos_Close_File(struct World *self, FILE *fp, const char *name,
                          const struct File_Attributes *attributes, int keep)
{
    int failed = 0;

    (void)self;
    if (QELPAK_HAS_TIMES && keep && attributes->time)
        failed = Dos_Set_File_Time(fp->handle, Dos_Date_Time(attributes->time));
    if (fclose(fp) != 0)
        failed = 1;
    if (!keep)
        return Dos_Delete(name);
    if (QELPAK_MODE_READ_ONLY(attributes->mode, QELPAK_RULES_DOS_HOST) &&
        Dos_Set_Attributes(name, DOS_ATTRIBUTE_READ_ONLY) != 0)
        failed = 1;
    return failed;
}

/* What 36h tells of the current drive, the one the record's directory is
 * made on.  It counts in 16 bits: at 2 GiB less a cluster (what DOS 7
 * reports of any larger FAT32 drive) the room may be more, and is not
 * known.  DOS counts no files apart: a name takes room in its directory,
 * not of its own. */
#define DOS_REPORTED_MOST 0x7FFF8000ull

static int Dos_Free_Space_Left(struct World *self, struct Free_Space *space)
{
    dword clusters, cluster;

    (void)self;
    if (Dos_Free_Space(&clusters, &cluster) != 0)
        return -1;
    space->bytes = (unsigned long long)clusters * cluster;
    space->files = ~0ull;
    space->block = cluster;
    return space->bytes >= DOS_REPORTED_MOST ? -1 : 0;
}

/* DOS has no copy that bypasses the program; it ignores case in names,
 * opens a device for a device name in any directory and reads some names
 * as others (names.h, QELPAK_RULES_DOS_NAMES).  Its stub takes no
 * --target, runs no setup program and has no words for its failures. */
static struct World host_world = {.open_archive = Dos_Open_Archive,
                                  .make_directory = Dos_Make_Directory_Level,
                                  .create_file = Dos_Create_File,
                                  .copy_data = 0,
                                  .name_rules = QELPAK_RULES_DOS_HOST,
                                  .output_closed = 0,
                                  .close_file = Dos_Close_File,
                                  .make_link = 0,
                                  .make_hard_link = 0,
                                  .set_directory_time = 0,
                                  .free_space = Dos_Free_Space_Left,
                                  .update = 0,
                                  .enter_target = 0,
                                  .run_setup = 0,
                                  .reason = 0,
#if QELPAK_HAS_BLOCKS /* the host's tests of this layer: none, as on DOS */
                                  .threads = 0
#endif
};

extern "C" struct World *Platform_Start(void) { return &host_world; }

/* The environment block: zero-terminated strings, an empty one at the end,
 * then (from DOS 3.0) a count word and the full path of the program.  It is
 * at most 32 KiB long. */
#define ENVIRONMENT_LIMIT 0x8000u
#define PSP_ENVIRONMENT ((const volatile unsigned short *)0x2C)

static char own_path[128];
static char *arguments[2] = {own_path, 0};

static void Find_Own_Path(void)
{
    unsigned short segment = *PSP_ENVIRONMENT;
    unsigned at = 0;
    unsigned k = 0;
    byte c;

    if (Dos_Major_Version() < 3)
        return; /* no path recorded: own_path stays empty */
    while (at < ENVIRONMENT_LIMIT && Dos_Peek(segment, (unsigned short)at) != 0) {
        while (at < ENVIRONMENT_LIMIT && Dos_Peek(segment, (unsigned short)at) != 0)
            at++;
        at++;
    }
    at += 3; /* the empty string and the count word */
    while (at < ENVIRONMENT_LIMIT && (c = Dos_Peek(segment, (unsigned short)at)) != 0) {
        if (k == sizeof own_path - 1) {
            k = 0; /* cut short it could name another file: open none */
            break;
        }
        own_path[k++] = (char)c;
        at++;
    }
    own_path[k] = 0;
}

/* The command tail DOS keeps in the PSP: a length byte at 80h, then the
 * characters typed after the program's name, ended by a carriage return. */
#define PSP_TAIL_LENGTH ((const volatile unsigned char *)0x80)
#define PSP_TAIL ((const volatile char *)0x81)

static char tail[128];

extern "C" const char *Dos_Command_Tail(void)
{
    unsigned length = *PSP_TAIL_LENGTH;
    unsigned from = 0;
    unsigned k = 0;

    if (length > 126)
        length = 126;
    while (from < length && (PSP_TAIL[from] == ' ' || PSP_TAIL[from] == '\t'))
        from++;
    while (from + k < length && PSP_TAIL[from + k] != '\r') {
        tail[k] = PSP_TAIL[from + k];
        k++;
    }
    while (k > 0 && (tail[k - 1] == ' ' || tail[k - 1] == '\t'))
        k--;
    tail[k] = 0;
    return tail;
}

/* Called by the start-up code before main: the argument vector, holding
 * the program's own path. */
extern "C" char **Dos_Arguments(void)
{
    Find_Own_Path();
    return arguments;
}

/* Called by the start-up code after main: what is left of standard output
 * goes out before DOS ends the program.  DOS closes any handle still open.
 * Returns the exit status. */
extern "C" int Dos_End(int status)
{
    fflush(stdout);
    return status;
}
