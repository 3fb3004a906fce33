/* The stub's command line.  Run without arguments, the stub extracts as it
 * always has; the options are for whoever received the file and has
 * nothing else to look inside it with.  Plain C, no option library: the
 * stub carries only what it uses. */
#ifndef QELPAK_EXTRACTOR_OPTIONS_H
#define QELPAK_EXTRACTOR_OPTIONS_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum Stub_Action {
    ACTION_EXTRACT,
    ACTION_HELP,
    ACTION_VERSION,
    ACTION_LIST,
    ACTION_CHECK,
    ACTION_USAGE /* the command line is wrong: usage on stderr, status 2 */
};

struct Stub_Options {
    int action;
    int quiet;          /* --quiet: nothing on standard output */
    int noexec;         /* --noexec: the setup program is not run */
    int update;         /* --update: an existing directory of the record's name is taken (World.update) */
    const char *target; /* --target DIR; null: the current directory */
    /* What follows "--": the setup program's arguments, null-terminated
     * (the vector's own end); `setup_count` of them. */
    char **setup_args;
    int setup_count;
    /* With ACTION_USAGE: the argument at fault and what is wrong with it. */
    const char *wrong;
    const char *why;
};

/* Reads args[1] to args[argc - 1] into `options`.  Each option may be given
 * once: --help and --version stand alone; --list takes no other option,
 * --check only --quiet, and arguments after "--" only come with an
 * extraction of a file that names a setup program (`has_setup`).
 * "--target=DIR" is "--target DIR". */
void Parse_Options(struct Stub_Options *options, int argc, char **args, int has_setup);

/* The usage lines, for --help (`full`: with what each option does) and a
 * wrong command line; `program` is the name the file was started as. */
void Print_Usage(FILE *out, const char *program, int full);

/* The licences of what this program is made of, for --version: every
 * self-extracting file for Linux carries musl, whose notice must go with
 * each copy; the Windows stub carries no C library. */
extern const char Stub_Notices[];

#ifdef __cplusplus
}
#endif

#endif
