/* The seam between the extraction walk and the system it runs on.
 *
 * The walk never touches the host directly: it asks a World to open the
 * archive, make the directory and create output files.  Each host layer
 * (posix/, and later others) defines Host_World and Platform_Start; the stub
 * links exactly one of them.  The qelpak tool builds further worlds on the
 * same struct, e.g. one that only simulates the disk.
 *
 * Names arrive as stored in the archive: '\' or '/' as separators, no
 * other translation.  A world maps them to its host's conventions.
 */
#ifndef QELPAK_PLATFORM_H
#define QELPAK_PLATFORM_H

#include "../format/layout.h"

#include <stdio.h>

struct World {
    /* Opens the archive for binary reading; null on failure.  For the
     * stub, `path` is args[0] and the host may find its own file another
     * way first. */
    FILE *(*open_archive)(const char *path);

    /* Makes one directory level; 0 on success.  Fails when the name is
     * empty, when it exists already or when its parent is missing. */
    int (*make_directory)(const char *name);

    /* Creates or truncates a file for binary writing; null on failure.
     * Fails on a missing directory on the path, on a directory, and on an
     * existing read-only file, which is left unchanged. */
    FILE *(*create_file)(const char *name);
};

#ifdef __cplusplus
extern "C" {
#endif

/* The world of the host this program was linked for. */
extern const struct World Host_World;

/* Host set-up before the walk runs (signals and the like). */
void Platform_Start(void);

/* Moves up to `size` bytes from the current position of `from` to `to`
 * without passing them through user space, and leaves both streams
 * positioned behind them.  Returns the number of bytes moved: 0 where the
 * host or the streams allow no such copy.  It stops early at the end of
 * `from` or at any failure, which the caller's own reads and writes then
 * meet and report. */
dword Platform_Copy_Data(FILE *from, FILE *to, dword size);

#ifdef __cplusplus
}
#endif

#endif
