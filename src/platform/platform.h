/* The seam between the extraction walk and the system it runs on.
 *
 * The walk never touches the host directly: it asks a World to open the
 * archive, make directories, create output files and, where the host can,
 * copy content without passing it through the program.  A world is a
 * struct of operations that each get the world itself first, so that a
 * world with state (a directory handle, a simulated disk, a progress bar)
 * keeps it in a struct that embeds this one as its first member, never in
 * a global.  Each host layer (posix/, windows/, dos/) provides the world the stub
 * runs with; the qelpak tool builds further worlds on the same struct.
 *
 * Beyond the walk, a world carries what the stub asks of its host: the
 * directory --target names, the setup program, the words for a failure.
 * An operation the host lacks is null, and the stub goes without it.
 *
 * Names arrive as stored in the archive, already judged safe by the walk
 * (they lie inside the directory record's directory): '\' or '/' as
 * separators, no other translation.  A world maps them to its host's
 * conventions, and keeps what only the host can guarantee (no symbolic
 * link followed, no device opened).
 */
#ifndef QELPAK_PLATFORM_H
#define QELPAK_PLATFORM_H

#include "../format/features.h"
#include "../format/layout.h"

#include <stdio.h>

/* format/byte_source.h: what the walk reads the archive through. */
struct Byte_Source;
/* format/block_source.h: threads to decode a compressed archive on. */
struct Block_Threads;

struct World {
    /* Opens the archive for binary reading, as a source the walk reads
     * and at last closes (Source_Close); null on failure.  For the stub,
     * `path` is args[0] and the host may find its own file another way
     * first. */
    struct Byte_Source *(*open_archive)(struct World *self, const char *path);

    /* Makes one directory level; 0 on success, -1 on failure.  The first
     * call makes the directory record's directory, and fails when the name
     * is empty or exists already.  Every later name lies inside it: one
     * that exists already as a directory (never a symbolic link) gives 1,
     * and a missing parent fails. */
    int (*make_directory)(struct World *self, const char *name);

    /* Creates or truncates a file for binary writing; null on failure.
     * Fails on a missing directory on the path, on a directory, on
     * anything but a regular file and on an existing read-only file,
     * which is left unchanged. */
    FILE *(*create_file)(struct World *self, const char *name);

    /* Null where the host has no such copy, and in a world whose source is
     * not a plain file.  Moves up to `size` bytes from the current position
     * of `from`, the source this world opened, to `to` without passing them
     * through the program, and leaves both positioned behind them.
     * Returns the number of bytes moved.  It stops early at the end of
     * `from` or at any failure, which the walk's own reads and writes then
     * meet and report.  Where `checksum` is not null, the moved bytes are
     * folded into it (Checksum_Update of format/checksum.h). */
    dword (*copy_data)(struct World *self, struct Byte_Source *from, FILE *to, dword size, dword *checksum);

    /* QELPAK_RULES_* of format/names.h: how this host compares and opens
     * names, for the walk's judgement of them. */
    unsigned name_rules;

    /* Nonzero when standard output was closed as the program started: the
     * host put a null device there, where nothing written is ever read.
     * 0 where the host does not look (Windows, DOS, the tool's worlds).
     * Beside name_rules, in the room the pointers' alignment leaves. */
    int output_closed;

    /* Null where fclose() is all there is to do.  Closes an output file
     * that create_file opened for `name` and gives it `mode` (permission
     * bits within QELPAK_MODE_BITS, less the host's own mask, or
     * QELPAK_MODE_ABSENT for the host's default); 0 on success, nonzero
     * when the close reported a failed write or the mode could not be
     * set. */
    int (*close_file)(struct World *self, FILE *fp, const char *name, unsigned mode);

    /* Null where the host takes no --target (DOS).  Makes `dir` and its
     * missing parents, following symbolic links on the way (the user chose
     * it), the directory the walk extracts into.  The archive is opened
     * first, as open_archive opens it for `path`, and kept for the walk's
     * open_archive: the stub's own file is found from where it started.
     * Where it cannot be opened nothing is made, 0 is returned, and the
     * walk's open_archive meets and tells the failure.  0 on success; -1,
     * with the words for `reason`, when the directory cannot be made or
     * entered. */
    int (*enter_target)(struct World *self, const char *dir, const char *path);

    /* Null where the host runs no setup program (Windows, DOS).  Replaces
     * the process with the setup program `stored` (a stored name: the
     * directory record's component first), run from inside the record's
     * directory that this world made, with `args` (args[0] free for its
     * path, null-terminated).  Returns only when it cannot be started,
     * with the words for `reason`: the shells' status for that, 127 for a
     * missing program (an empty `stored` among them: the run kept no
     * name), 126 otherwise. */
    int (*run_setup)(struct World *self, const char *stored, char **args);

    /* Null where the host has no words for its failures (DOS).  The words
     * for the failure the host's last call left behind; null when it left
     * none.  Asked right after the call, before anything is printed. */
    const char *(*reason)(struct World *self);

#if QELPAK_HAS_BLOCKS
    /* Null where the host has no threads, or none for the walk (the
     * simulated and fuzzing disks): the blocks of a compressed archive
     * are then decoded on the walk's own thread. */
    const struct Block_Threads *threads;
#endif
};

#ifdef __cplusplus
extern "C" {
#endif

/* Host set-up before the walk runs (signals and the like); returns the
 * world of the host this program was linked for. */
struct World *Platform_Start(void);

#ifdef __cplusplus
}
#endif

#endif
