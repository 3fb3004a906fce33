/* The self-extracting stub: the walk run on its own executable. */
#include "extractor.h"

#include "../platform/features.h"

#include <stddef.h>

/* The release the stub is built for, given bare on the command line. */
#ifndef QELPAK_STUB_VERSION
#error "QELPAK_STUB_VERSION names the release the stub is built for"
#endif
#define Text_Of(x) Text_Of_Expanded(x)
#define Text_Of_Expanded(x) #x

/* The builder patches `data_offset` and the extension's slots in place,
 * found behind the marker; volatile so the compiler reads the patched
 * bytes instead of the values built in. */
struct Stub_Record {
    char marker[QELPAK_MARKER_SIZE];
    dword data_offset;
    char extension_magic[QELPAK_EXTENSION_MAGIC_SIZE];
    dword extension_length;
    dword extension_version;
    dword table_offset;
    dword setup_entry;
    dword spare;
    char builder[QELPAK_BUILDER_SIZE];
};

static_assert(offsetof(struct Stub_Record, extension_magic) == QELPAK_EXTENSION_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, table_offset) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_TABLE_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, builder) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_BUILDER_AT, "layout.h");
static_assert(sizeof(struct Stub_Record) == QELPAK_EXTENSION_AT + QELPAK_EXTENSION_SIZE, "layout.h");

/* The one walk of this run: main gives it the world, the own path and
 * standard output for its messages. */
static struct Walk walk;

static volatile struct Stub_Record stub_record __attribute__((used)) = {
    {QELPAK_MARKER_BYTES},
    QELPAK_UNPATCHED_OFFSET,
    {QELPAK_EXTENSION_MAGIC_BYTES},
    QELPAK_EXTENSION_SIZE,
    QELPAK_EXTENSION_VERSION,
    QELPAK_UNPATCHED_OFFSET,
    QELPAK_UNPATCHED_OFFSET,
    QELPAK_UNPATCHED_OFFSET,
    Text_Of(QELPAK_STUB_VERSION),
};

#if QELPAK_HAS_OPTIONS
/* The command line of whoever received the file (options.h): listing,
 * checking, another target directory, a quiet run, and the setup program
 * the file names, run once everything is extracted. */
#include "inspect.h"
#include "options.h"

#include "../platform/posix/reasons.h"

#include <errno.h>

#ifdef _WIN32
#include "../platform/windows/windows_world.h"

/* Each host makes the --target directory its own way: Windows keeps it as
 * the place the walk extracts into. */
static int Enter_Target(struct World *world, const char *dir) { return Windows_Enter_Target(world, dir); }
#define Is_Directory_Separator(c) ((c) == '/' || (c) == '\\')
#else
#include "../platform/posix/posix_stub.h"

#include <fcntl.h>

static int Enter_Target(struct World *world, const char *dir)
{
    (void)world;
    return Posix_Enter_Target(dir);
}
#define Is_Directory_Separator(c) ((c) == '/')
#endif

/* The name the file was started as, without its directories. */
static const char *Base_Name(const char *path)
{
    const char *base = path;

    for (; *path; path++)
        if (Is_Directory_Separator(*path))
            base = path + 1;
    return base;
}

/* With --target the archive is opened before the current directory
 * changes, wherever args[0] pointed; the walk then gets that stream. */
static FILE *opened;

static FILE *Opened_Archive(struct World *self, const char *path)
{
    (void)self;
    (void)path;
    return opened;
}

#ifndef _WIN32
/* The setup program's vector when no arguments follow "--". */
static char *alone[2];
#endif

/* Standard output was closed when the program started: the host put
 * /dev/null there, where nothing written is ever read. */
static int output_closed;

/* What --help, --version, --list and --check print is the answer they
 * were asked for: when it is lost (a full disk, a closed descriptor) the
 * status says so, as it does for `qelpak list`.  errno was cleared before
 * the answer: a write that failed on the way left its reason there. */
static int Answer_Written(const char *program, int status)
{
    const char *why;

    if (output_closed)
        errno = EBADF;
    else if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    why = Errno_Reason();
    Print_Name(stderr, program);
    fputs(": cannot write standard output", stderr);
    if (why) {
        fputs(": ", stderr);
        fputs(why, stderr);
    }
    fputs("\n", stderr);
    return 1;
}

static int Run(struct World *world, int argc, char **args, const char *own_path)
{
    struct Stub_Options options;
    struct Stub_Inspection inspection;
    const char *program = Base_Name(own_path);
    FILE *out = stdout;
    dword setup_entry = stub_record.setup_entry;
    int status;

    if (setup_entry == QELPAK_UNPATCHED_OFFSET)
        setup_entry = 0;
    Parse_Options(&options, argc, args, setup_entry != 0);
    walk.reports.reasons = stderr;
    walk.reports.program = program;
    walk.reports.reason = Errno_Reason;
    if (options.quiet) {
        out = 0;
        walk.out = 0;
        walk.reports.failures = stderr;
    }

    errno = 0;
    switch (options.action) {
    case ACTION_USAGE:
        Print_Name(stderr, program);
        fputs(": ", stderr);
        Print_Name(stderr, options.wrong);
        fputs(": ", stderr);
        fputs(options.why, stderr);
        fputs("\n", stderr);
        Print_Usage(stderr, program, 0);
        return 2;
    case ACTION_HELP:
        Print_Usage(stdout, program, 1);
        return Answer_Written(program, 0);
    case ACTION_VERSION:
        fputs("qelpak " Text_Of(QELPAK_STUB_VERSION) "\n", stdout);
        fputs(Stub_Notices, stdout);
        return Answer_Written(program, 0);
    case ACTION_LIST:
    case ACTION_CHECK:
        inspection.data_offset = stub_record.data_offset;
        inspection.table_offset = stub_record.table_offset;
        inspection.setup_entry = setup_entry;
        inspection.out = out;
        inspection.errors = stderr;
        status = options.action == ACTION_LIST ? Run_Listing(&walk, &inspection)
                                               : Run_Check(&walk, &inspection);
        return Answer_Written(program, status);
    }

#ifdef _WIN32
    /* The setup program is run by the Linux stub alone.  A file that names
     * one is extracted here only when asked to leave it be, so that no run
     * ends without the step its maker meant to follow, and untold. */
    if (options.setup_count || (setup_entry && !options.noexec)) {
        Print_Name(stderr, program);
        fputs(options.setup_count ? ": --: " : ": ", stderr);
        fputs("this file's setup program runs on Linux only; --noexec extracts the files without it\n",
              stderr);
        if (!options.setup_count)
            return 1;
        Print_Usage(stderr, program, 0);
        return 2;
    }
#endif

    if (options.target) {
        opened = world->open_archive(world, own_path);
        /* One that cannot be opened is the walk's to report, before
         * anything is made. */
        if (opened) {
            world->open_archive = Opened_Archive;
            if (Enter_Target(world, options.target) != 0) {
                Report_Failure(&walk, FAILURE_CREATING_DIRECTORY, options.target, Errno_Reason());
                fclose(opened);
                return 1;
            }
        }
    }

    if (!options.noexec)
        walk.setup_entry = setup_entry;
    status = Run_Extraction(&walk, stub_record.data_offset, stub_record.table_offset);
    if (status != FAILURE_NONE || options.noexec || !setup_entry)
        return status != FAILURE_NONE;
#ifdef _WIN32
    return 0;
#else

    /* Everything is out and "Done" printed: the setup program takes over
     * the process, its status the file's. */
    if (out)
        fflush(out);
    if (!walk.setup_name[0]) {
        errno = ENOENT;
        status = 127;
    } else {
        /* args[0] of the program goes where "--" was. */
        status = Posix_Run_Setup(world, walk.setup_name, options.setup_count ? options.setup_args - 1 : alone);
    }
    Report_Failure(&walk, FAILURE_RUNNING_SETUP, walk.setup_name, Errno_Reason());
    return status;
#endif
}
#endif

/* DOS has room for two switches: "/?" and "/L" (a listing of names and
 * sizes).  Anything else typed after the name is refused. */
extern "C" const char *Dos_Command_Tail(void);

static int Run_Dos(void)
{
    const char *tail = Dos_Command_Tail();

    if (!tail[0])
        return Run_Extraction(&walk, stub_record.data_offset, stub_record.table_offset) != FAILURE_NONE;
    if (tail[0] == '/' && (tail[1] == 'L' || tail[1] == 'l') && !tail[2])
        return Run_Name_Listing(&walk, stub_record.data_offset, stub_record.table_offset) != FAILURE_NONE;
    fputs("Usage: SETUP [/L]\n"
          "  /L  list the stored files, extract nothing\n",
          stdout);
    return tail[0] == '/' && tail[1] == '?' && !tail[2] ? 0 : 2;
}

int main(int argc, char **args)
{
    const char *own_path = argc > 0 && args[0] ? args[0] : "";
    struct World *world;

#if QELPAK_HAS_OPTIONS && !defined(_WIN32)
    /* Asked before the host fills a closed descriptor 1. */
    output_closed = fcntl(1, F_GETFD) < 0;
#endif
    world = Platform_Start();
    walk.world = world;
    walk.path = own_path;
    walk.out = stdout;

#if QELPAK_HAS_OPTIONS
    return Run(world, argc, args, own_path);
#endif
    if (QELPAK_HAS_DOS_SWITCHES)
        return Run_Dos();
    /* The status is the extraction's alone.  When the messages cannot be
     * written (standard output closed, or a full device) it is all that
     * tells the outcome, so a lost message does not change it. */
    return Run_Extraction(&walk, stub_record.data_offset, stub_record.table_offset) != FAILURE_NONE;
}
