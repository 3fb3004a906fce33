/* The self-extracting stub: the walk run on its own executable. */
#include "extractor.h"

#include "../format/features.h"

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
    dword blocks_offset;
    char builder[QELPAK_BUILDER_SIZE];
#if QELPAK_HAS_BLOCKS
    dword codecs; /* QELPAK_CODEC_BIT of each codec this stub decodes */
#endif
};

/* A stub that decodes has the longer extension. */
#if QELPAK_HAS_BLOCKS
#define STUB_EXTENSION_SIZE QELPAK_EXTENSION_DECODING_SIZE
#else
#define STUB_EXTENSION_SIZE QELPAK_EXTENSION_SIZE
#endif

static_assert(offsetof(struct Stub_Record, extension_magic) == QELPAK_EXTENSION_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, table_offset) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_TABLE_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, blocks_offset) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_BLOCKS_AT, "layout.h");
static_assert(offsetof(struct Stub_Record, builder) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_BUILDER_AT, "layout.h");
#if QELPAK_HAS_BLOCKS
static_assert(offsetof(struct Stub_Record, codecs) ==
                  QELPAK_EXTENSION_AT + QELPAK_EXTENSION_CODECS_AT, "layout.h");
#endif
static_assert(sizeof(struct Stub_Record) == QELPAK_EXTENSION_AT + STUB_EXTENSION_SIZE, "layout.h");

/* The blocks slot, where the stub reads blocks; a store-only stub leaves
 * it to the entry table, whose offset column it refuses. */
#if QELPAK_HAS_BLOCKS
#define BLOCKS_OFFSET (stub_record.blocks_offset)
#else
#define BLOCKS_OFFSET QELPAK_UNPATCHED_OFFSET
#endif

/* The one walk of this run: main gives it the world, the own path and
 * standard output for its messages. */
static struct Walk walk;

static volatile struct Stub_Record stub_record __attribute__((used)) = {
    {QELPAK_MARKER_BYTES},
    QELPAK_UNPATCHED_OFFSET,
    {QELPAK_EXTENSION_MAGIC_BYTES},
    STUB_EXTENSION_SIZE,
    QELPAK_EXTENSION_VERSION,
    QELPAK_UNPATCHED_OFFSET,
    QELPAK_UNPATCHED_OFFSET,
    QELPAK_UNPATCHED_OFFSET,
    Text_Of(QELPAK_STUB_VERSION),
#if QELPAK_HAS_BLOCKS
    QELPAK_DECODED_CODECS,
#endif
};

#if QELPAK_HAS_OPTIONS
/* The command line of whoever received the file (options.h): listing,
 * checking, another target directory, a quiet run, and the setup program
 * the file names, run once everything is extracted.  What the host does
 * for them is the world's: a host without an operation goes without. */
#include "inspect.h"
#include "options.h"

#include "../format/names.h"

#include <errno.h>

/* The name the file was started as, without its directories: '/' ends
 * them, and on the hosts of DOS's family (their names know its devices)
 * '\' as well. */
static const char *Base_Name(const struct World *world, const char *path)
{
    const char *base = path;
    char other = world->name_rules & QELPAK_RULES_DOS_DEVICES ? '\\' : '/';

    for (; *path; path++)
        if (*path == '/' || *path == other)
            base = path + 1;
    return base;
}

/* What the host says of its last failure, where it has words.  A build
 * with reasons (features.h) has them in every world it starts; the others
 * ask.  One copy of the call, not one in each caller. */
static __attribute__((noinline)) const char *Reason(struct World *world)
{
    return QELPAK_HAS_REASONS || world->reason ? world->reason(world) : 0;
}

/* Whether the host runs the setup program a file names: a build with
 * setup programs (features.h) has run_setup in every world it starts; in
 * the others the world says. */
static int Runs_Setup(const struct World *world) { return QELPAK_HAS_SETUP || world->run_setup; }

/* The setup program's vector when no arguments follow "--". */
static char *alone[2];

/* What --help, --version, --list and --check print is the answer they
 * were asked for: when it is lost (a full disk, a closed descriptor) the
 * status says so, as it does for `qelpak list`.  errno was cleared before
 * the answer: a write that failed on the way left its reason there. */
static int Answer_Written(struct World *world, const char *program, int status)
{
    const char *why;

    if (world->output_closed)
        errno = EBADF;
    else if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    why = Reason(world);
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
    const char *program = Base_Name(world, own_path);
    FILE *out = stdout;
    dword setup_entry = stub_record.setup_entry;
    int status;

    if (setup_entry == QELPAK_UNPATCHED_OFFSET)
        setup_entry = 0;
    Parse_Options(&options, argc, args, setup_entry != 0);
    walk.reports.reasons = stderr;
    walk.reports.program = program;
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
        return Answer_Written(world, program, 0);
    case ACTION_VERSION:
        fputs("qelpak " Text_Of(QELPAK_STUB_VERSION) "\n", stdout);
        fputs(Stub_Notices, stdout);
        return Answer_Written(world, program, 0);
    case ACTION_LIST:
    case ACTION_CHECK:
        inspection.data_offset = stub_record.data_offset;
        inspection.table_offset = stub_record.table_offset;
        inspection.blocks_offset = BLOCKS_OFFSET;
        inspection.setup_entry = setup_entry;
        inspection.out = out;
        inspection.errors = stderr;
        status = options.action == ACTION_LIST ? Run_Listing(&walk, &inspection)
                                               : Run_Check(&walk, &inspection);
        return Answer_Written(world, program, status);
    }

    /* The setup program is run by the Linux stub alone.  A file that names
     * one is extracted elsewhere only when asked to leave it be, so that no
     * run ends without the step its maker meant to follow, and untold. */
    if (!Runs_Setup(world) && (options.setup_count || (setup_entry && !options.noexec))) {
        Print_Name(stderr, program);
        fputs(options.setup_count ? ": --: " : ": ", stderr);
        fputs("this file's setup program runs on Linux only; --noexec extracts the files without it\n",
              stderr);
        if (!options.setup_count)
            return 1;
        Print_Usage(stderr, program, 0);
        return 2;
    }

    /* Every host with options takes --target. */
    if (options.target && world->enter_target(world, options.target, own_path) != 0) {
        Report_Failure(&walk, FAILURE_CREATING_DIRECTORY, options.target, Reason(world));
        return 1;
    }

    if (!options.noexec)
        walk.setup_entry = setup_entry;
    world->update = options.update;
    status = Run_Extraction(&walk, stub_record.data_offset, stub_record.table_offset, BLOCKS_OFFSET);
    if (status != FAILURE_NONE || options.noexec || !setup_entry)
        return status != FAILURE_NONE;

    /* Everything is out and "Done" printed: the setup program takes over
     * the process, its status the file's (a host without run_setup never
     * gets here: it refused above).  args[0] of the program goes where
     * "--" was. */
    if (out)
        fflush(out);
    status = world->run_setup(world, walk.setup_name, options.setup_count ? options.setup_args - 1 : alone);
    Report_Failure(&walk, FAILURE_RUNNING_SETUP, walk.setup_name, Reason(world));
    return status;
}
#endif

/* DOS has room for two switches: "/?" and "/L" (a listing of names and
 * sizes).  Anything else typed after the name is refused. */
extern "C" const char *Dos_Command_Tail(void);

static int Run_Dos(void)
{
    const char *tail = Dos_Command_Tail();

    if (!tail[0])
        return Run_Extraction(&walk, stub_record.data_offset, stub_record.table_offset, BLOCKS_OFFSET) != FAILURE_NONE;
    if (tail[0] == '/' && (tail[1] == 'L' || tail[1] == 'l') && !tail[2])
        return Run_Name_Listing(&walk, stub_record.data_offset, stub_record.table_offset, BLOCKS_OFFSET) != FAILURE_NONE;
    fputs("Usage: SETUP [/L]\n"
          "  /L  list the stored files, extract nothing\n",
          stdout);
    return tail[0] == '/' && tail[1] == '?' && !tail[2] ? 0 : 2;
}

int main(int argc, char **args)
{
    const char *own_path = argc > 0 && args[0] ? args[0] : "";
    struct World *world;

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
    return Run_Extraction(&walk, stub_record.data_offset, stub_record.table_offset, BLOCKS_OFFSET) != FAILURE_NONE;
}
