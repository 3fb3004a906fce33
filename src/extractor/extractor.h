/* The extraction walk: reads the archive behind a stub and recreates its
 * directory and files through a World.  Host-neutral; the stub's main and
 * `qelpak extract` both run it. */
#ifndef QELPAK_EXTRACTOR_H
#define QELPAK_EXTRACTOR_H

#include "../format/layout.h"
#include "../platform/platform.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name read last, with its zero byte. */
extern char str[QELPAK_NAME_BUFFER];

/* Reads one zero-terminated name from `archive` into `str` and returns the
 * number of bytes stored, zero byte included.  0 with the end-of-file
 * indicator set means nothing was there.  A truncated, over-long or
 * unreadable name prints its message to `out` and sets *error. */
int Read_Archive_Name(FILE *archive, int *error, FILE *out);

/* Copies `outfile_size` bytes from `archive` to `outfile`.  Returns 1 when
 * all were copied, 0 when a read came up short or a write failed; the two
 * streams' error indicators tell a failure from the end of the archive. */
int Process_File_Data(FILE *archive, FILE *outfile, dword outfile_size);

/* The whole run: banner, open `path`, position at `data_offset`, make the
 * directory, extract every entry, "Done".  Messages go to `out`.  Returns
 * the exit status: 0 when no failure message was printed, 1 otherwise. */
int Run_Extraction(const struct World *world, const char *path, dword data_offset, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
