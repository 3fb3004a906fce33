/* The stub's --list and --check: the archive behind it read as the walk
 * would read it, in memory, with nothing made on disk.  Host-neutral,
 * like the walk, whose world only opens the archive here. */
#ifndef QELPAK_EXTRACTOR_INSPECT_H
#define QELPAK_EXTRACTOR_INSPECT_H

#include "extractor.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What an inspection reads and where it tells, beyond its walk's world,
 * path and program (`reports.program`).  `setup_entry` is the stub's
 * setup slot (1 for the first entry, 0 or QELPAK_UNPATCHED_OFFSET for
 * none). */
struct Stub_Inspection {
    dword data_offset;
    dword table_offset;
    dword blocks_offset; /* the block index; QELPAK_UNPATCHED_OFFSET: a stored archive */
    dword setup_entry;
    FILE *out;          /* the listing, or the verdict; null for none */
    FILE *errors;       /* every problem, one line each */
};

/* --list: the directory record, then per entry its size, mode and stored
 * name (control bytes as '?'), the empty directories, a totals line and
 * the setup program.  Returns 0, or 1 after a problem that stopped it.
 * The walk reads silently: its own messages and reports are turned off. */
int Run_Listing(struct Walk *walk, const struct Stub_Inspection *inspection);

/* --check: the table, every record (against the table's record
 * checksums where it keeps them), that every name stays inside the
 * directory, every content against its checksum, the count, and the setup
 * program's entry.  Returns 0 when all of it holds, 1 after the first
 * problem, which goes to `errors`.  The walk reads as for Run_Listing. */
int Run_Check(struct Walk *walk, const struct Stub_Inspection *inspection);

#ifdef __cplusplus
}
#endif

#endif
