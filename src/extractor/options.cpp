/*
 * Turns the command line of a self-extracting file into one Stub_Options, and holds the usage and
 * licence texts that go with it. Parse_Options reads the arguments once, passing actions to
 * Set_Action and switches to Set_Flag, and then checks which of them may go together. Both steps
 * report through Wrong, which keeps the first mistake and turns the action into ACTION_USAGE.
 * Nothing is printed while parsing: the caller acts on `action` and prints `wrong` and `why`
 * itself. The texts are joined from string literals by the QELPAK_IF switches at compile time, so
 * a stub holds the wording of its own features.
 */
#include "options.h"

#include "extractor.h"

#include "../format/features.h"

/* Where no setup program runs (features.h), --noexec extracts a file that
 * names one, and "--" has nothing to go to. */
#define SETUP_USAGE                                                                              \
    QELPAK_IF(QELPAK_HAS_SETUP, " [--quiet] [--target DIR] [--update] [--noexec] [-- ARGUMENTS...]\n       ",  \
              " [--quiet] [--target DIR] [--update] [--noexec]\n       ")
// The parser takes --noexec in either build, so both forms describe it; the line on "--" goes
// where no setup program can receive arguments. Each form ends its last line, since the literal
// that follows in usage_rest starts a new one.
#define SETUP_LINES                                                                              \
    QELPAK_IF(QELPAK_HAS_SETUP,                                                                  \
              "  --noexec      extract, but do not run the setup program\n"                      \
              "  --            the end of the options: the rest goes to the setup program\n",   \
              "  --noexec      extract a file that names a setup program (which only Linux\n"    \
              "                runs)\n")

// Print_Usage writes this whole with fputs, not as a format, so a per cent sign added here would
// need no doubling.
static const char usage_rest[] =
    "Without options, the stored files are extracted into a new directory in the\n"
    QELPAK_IF(QELPAK_HAS_SETUP, "current one; a setup program the file names is then run inside it.\n",
              "current one.\n")
    "  --list        show the stored names, sizes and modes; extract nothing\n"
    "  --check       check every stored file against its checksum; extract nothing\n"
    "  --target DIR  extract into DIR, made first where it is missing\n"
    "  --update      run again where a run made the directory before: take it,\n"
    "                if it is yours and writable by nobody else, and replace the\n"
    "                files it holds that the archive holds too\n"
    "  --quiet       print nothing but failures, on standard error\n"
    SETUP_LINES
    "  --help        show this and exit\n"
    "  --version     show the qelpak version that made this file, the licences\n"
    "                of what it is made of, and exit\n";

/* musl's licence, which must go with each copy of a stub that carries it. */
#define MUSL_NOTICE                                                                       \
    "\n"                                                                              \
    "This program contains musl, the C library, under this licence:\n"                \
    "\n"                                                                              \
    "Copyright (c) 2005-2020 Rich Felker and many other contributors\n"               \
    "\n"                                                                              \
    "Permission is hereby granted, free of charge, to any person obtaining a\n"       \
    "copy of this software and associated documentation files (the \"Software\"),\n"  \
    "to deal in the Software without restriction, including without limitation\n"     \
    "the rights to use, copy, modify, merge, publish, distribute, sublicense,\n"      \
    "and/or sell copies of the Software, and to permit persons to whom the\n"         \
    "Software is furnished to do so, subject to the following conditions:\n"          \
    "\n"                                                                              \
    "The above copyright notice and this permission notice shall be included\n"       \
    "in all copies or substantial portions of the Software.\n"                        \
    "\n"                                                                              \
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS\n"     \
    "OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF\n"                    \
    "MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.\n"        \
    "IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY\n"          \
    "CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT,\n"          \
    "TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE\n"             \
    "SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n"

/* zstd's licence (BSD-3-Clause), which the stub that decodes zstd carries:
 * its second clause asks every binary copy to reproduce it. */
#define ZSTD_NOTICE                                                                       \
    "\n"                                                                              \
    "This program contains Zstandard (zstd), the decompression library, under\n"     \
    "this licence:\n"                                                                 \
    "\n"                                                                              \
    "Copyright (c) Meta Platforms, Inc. and affiliates. All rights reserved.\n"      \
    "\n"                                                                              \
    "Redistribution and use in source and binary forms, with or without\n"           \
    "modification, are permitted provided that the following conditions are met:\n"  \
    "\n"                                                                              \
    " * Redistributions of source code must retain the above copyright notice,\n"    \
    "   this list of conditions and the following disclaimer.\n"                     \
    "\n"                                                                              \
    " * Redistributions in binary form must reproduce the above copyright\n"         \
    "   notice, this list of conditions and the following disclaimer in the\n"       \
    "   documentation and/or other materials provided with the distribution.\n"      \
    "\n"                                                                              \
    " * Neither the name Facebook, nor Meta, nor the names of its contributors\n"    \
    "   may be used to endorse or promote products derived from this software\n"     \
    "   without specific prior written permission.\n"                                \
    "\n"                                                                              \
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\"\n" \
    "AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE\n"    \
    "IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE\n"   \
    "ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE\n"    \
    "LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR\n"          \
    "CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF\n"         \
    "SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS\n"     \
    "INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN\n"      \
    "CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)\n"      \
    "ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE\n"   \
    "POSSIBILITY OF SUCH DAMAGE.\n"

/* zlib, which the stub that decodes deflate carries: its licence asks
 * nothing of a binary, and is named as the others are. */
#define ZLIB_NOTICE                                                                       \
    "\n"                                                                              \
    "This program contains zlib, the compression library of Jean-loup Gailly\n"     \
    "and Mark Adler, under the zlib licence.\n"

/* liblzma's, as its 5.4 releases state it: in the public domain, which
 * asks nothing of a binary; said here all the same, as its authors ask. */
#define LZMA_NOTICE                                                                       \
    "\n"                                                                              \
    "This program contains liblzma of XZ Utils, the LZMA2 decompression\n"          \
    "library, by Lasse Collin, Igor Pavlov and others. liblzma is in the\n"        \
    "public domain: you can do whatever you want with it. It is provided\n"         \
    "\"as is\", without any warranty.\n"

// A const array at namespace scope is private to its source in C++ unless it was declared extern
// before, so the declaration in options.h has to be seen first, or stub_main.cpp could not link to
// this one. Each notice opens with its own empty line, so one left out as "" leaves no gap.
const char Stub_Notices[] =
    "Copyright (c) 2026 the QELPAK developers, under the zlib licence.\n"
    /* The Windows stub links no C library of its own: it calls msvcrt.dll,
     * which is part of Windows. */
    QELPAK_IF(QELPAK_HAS_MUSL_NOTICE, MUSL_NOTICE, "")
    QELPAK_IF(QELPAK_HAS_ZSTD_NOTICE, ZSTD_NOTICE, "")
    QELPAK_IF(QELPAK_HAS_ZLIB_NOTICE, ZLIB_NOTICE, "")
    QELPAK_IF(QELPAK_HAS_LZMA_NOTICE, LZMA_NOTICE, "");

// SETUP_USAGE ends in a newline and seven spaces, the width of "Usage: ", so the second form of
// the command stands right under the first. `out` is stdout for --help and stderr behind a
// mistake.
void Print_Usage(FILE *out, const char *program, int full)
{
    fputs("Usage: ", out);
    Print_Name(out, program);
    fputs(SETUP_USAGE, out);
    Print_Name(out, program);
    fputs(" --list | --check [--quiet] | --help | --version\n", out);
    if (full) {
        fputs(usage_rest, out);
    } else {
        fputs("Run ", out);
        Print_Name(out, program);
        fputs(" --help for more.\n", out);
    }
}

// Whether two strings are equal. The loop stops at the first difference or at the end of `a`, and
// the bytes there are equal only if both strings ended: "--lis" against "--list" stops at zero
// against 't' and gives 0. Neither string is read past its zero byte.
static int Same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* "--target=DIR": DIR; null for anything else. */
static const char *Joined_Target(const char *arg)
{
    const char *option = "--target=";

    // An argument shorter than the option stops the loop at its own zero byte, which differs from
    // the option's next byte, so nothing behind it is read.
    while (*option && *option == *arg) {
        option++;
        arg++;
    }
    // The option used up means that `arg` now stands behind the '='. A bare "--target=" gives an
    // empty string and not null, so Parse_Options can say that the directory is missing instead of
    // calling the option unknown.
    return *option ? 0 : arg;
}

// Records a mistake unless there is one already, so the user is told of the first one on the line.
// The two pointers are kept, not copied: `arg` has to be an argument of the vector or a literal,
// and `why` a literal, to outlive the call.
static void Wrong(struct Stub_Options *options, const char *arg, const char *why)
{
    if (options->action != ACTION_USAGE) {
        options->action = ACTION_USAGE;
        options->wrong = arg;
        options->why = why;
    }
}

/* A second action, or an option given twice. */
static void Set_Action(struct Stub_Options *options, int action, const char *arg)
{
    if (options->action == ACTION_USAGE)
        return;
    // ACTION_EXTRACT also stands for "no action given yet", so "--list --list" is refused just as
    // "--list --check" is.
    if (options->action != ACTION_EXTRACT)
        Wrong(options, arg, "only one of --list, --check, --help and --version may be given");
    else
        options->action = action;
}

// `flag` may be a field of `options` or a counter of the caller's, like `targets`. It is set even
// after a mistake, which changes nothing, as the action is ACTION_USAGE by then.
static void Set_Flag(struct Stub_Options *options, int *flag, const char *arg)
{
    if (*flag)
        Wrong(options, arg, "given twice");
    *flag = 1;
}

// Sets every field before it reads anything, so the caller need not prepare `options`. A mistake
// does not end the loop, except for a --target with nothing behind it; later ones are simply not
// recorded. The result is complete only after the checks below the loop.
void Parse_Options(struct Stub_Options *options, int argc, char **args, int has_setup)
{
    int k;
    // Stub_Options has no int for --target, so this one serves Set_Flag's test for a second use.
    // Both spellings share it: "--target a --target=b" is refused.
    int targets = 0;
    const char *dir = 0;
    const char *arg;

    options->action = ACTION_EXTRACT;
    options->quiet = 0;
    options->noexec = 0;
    options->update = 0;
    options->target = 0;
    // Without "--" this is the end of the vector, where main's arguments have their null, so the
    // list is empty but still null-terminated. An argc of 0 or less leaves it at `args` itself.
    options->setup_args = args + (argc > 0 ? argc : 0);
    options->setup_count = 0;
    options->wrong = 0;
    options->why = 0;

    for (k = 1; k < argc && args[k]; k++) {
        arg = args[k];
        if (Same(arg, "--")) {
            // What follows "--" is left unread, even where it looks like an option. For "FILE
            // --quiet -- a b", argc is 5 and k is 2: setup_args points at "a" and setup_count is 5
            // - 2 - 1 = 2. The slot before setup_args is then the "--", which Run reuses for the
            // setup program's args[0].
            options->setup_args = args + k + 1;
            options->setup_count = argc - k - 1;
            break;
        } else if (Same(arg, "--help")) {
            Set_Action(options, ACTION_HELP, arg);
        } else if (Same(arg, "--version")) {
            Set_Action(options, ACTION_VERSION, arg);
        } else if (Same(arg, "--list")) {
            Set_Action(options, ACTION_LIST, arg);
        } else if (Same(arg, "--check")) {
            Set_Action(options, ACTION_CHECK, arg);
        } else if (Same(arg, "--quiet")) {
            Set_Flag(options, &options->quiet, arg);
        } else if (Same(arg, "--noexec")) {
            Set_Flag(options, &options->noexec, arg);
        } else if (Same(arg, "--update")) {
            // The joined form sets `dir` in this condition; the separate form leaves the second
            // half unevaluated and takes `dir` from the next argument below.
            Set_Flag(options, &options->update, arg);
        } else if (Same(arg, "--target") || (dir = Joined_Target(arg)) != 0) {
            if (Same(arg, "--target")) {
                // Nothing is left to read, so the loop ends here instead of going on with a null
                // directory.
                if (k + 1 >= argc || !args[k + 1]) {
                    Wrong(options, arg, "needs a directory");
                    break;
                }
                // Stepping k takes the directory out of the loop's hands, so it is not judged as
                // an option: "--target --list" names a directory called "--list".
                dir = args[++k];
            }
            // Catches the empty directory of both spellings, "--target=" and a quoted empty
            // argument after "--target".
            if (!*dir)
                Wrong(options, arg, "needs a directory");
            Set_Flag(options, &targets, arg);
            options->target = dir;
        } else if (arg[0] == '-') {
            Wrong(options, arg, "unknown option");
        } else {
            Wrong(options, arg, "unexpected argument (arguments for the setup program follow \"--\")");
        }
    }

    /* What goes with what. */
    if (options->action == ACTION_HELP || options->action == ACTION_VERSION) {
        // These checks come after the loop so that the order on the command line does not matter:
        // "--quiet --help" and "--help --quiet" are refused alike. A "--" with nothing behind it
        // leaves setup_count at 0 and passes.
        if (options->quiet || options->noexec || options->target || options->update || options->setup_count)
            Wrong(options, options->action == ACTION_HELP ? "--help" : "--version",
                  "takes no other option");
    } else if (options->action == ACTION_LIST || options->action == ACTION_CHECK) {
        // One chain, so a line with several misplaced options names one of them, by this order and
        // not by the order they were typed in. --quiet is refused for --list alone, whose output
        // it would silence; --check still has its status to give.
        if (options->target)
            Wrong(options, "--target", "only goes with an extraction");
        else if (options->update)
            Wrong(options, "--update", "only goes with an extraction");
        else if (options->noexec)
            Wrong(options, "--noexec", "only goes with an extraction");
        else if (options->setup_count)
            Wrong(options, "--", "arguments for the setup program only go with an extraction");
        else if (options->quiet && options->action == ACTION_LIST)
            Wrong(options, "--quiet", "does not go with --list");
    } else if (options->setup_count && !has_setup) {
        /* Arguments nobody would get are refused, not dropped. */
        Wrong(options, "--", "this file names no setup program to take arguments");
    }
}
