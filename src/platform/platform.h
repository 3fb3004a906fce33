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

/* What a file is given once its content is written. */
struct File_Attributes {
    unsigned mode;                 /* within QELPAK_MODE_BITS, or QELPAK_MODE_ABSENT: the host's default */
    const struct Entry_Time *time; /* null: the time of writing */
};

/* Free room on a file system: `bytes` for the run's user, in blocks of
 * `block` bytes, each file taking whole blocks; `files` more names it can
 * hold (~0: no limit known). */
struct Free_Space {
    unsigned long long bytes;
    unsigned long long files;
    unsigned long block;
};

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

    /* Opens a file for binary writing that becomes `name` when
     * close_file keeps it; null on failure.  Where the host can, it is a
     * temporary file in the directory of `name`, under a name no entry
     * can have, so that nothing is ever under `name` but a whole,
     * checked content or what was there before; where nothing is at
     * `name`, a host may write `name` itself, created exclusively, and
     * remove it unless it is kept (Linux: a rename per file costs too
     * much).  Fails on a missing
     * directory on the path, and where `name` is a directory, anything
     * but a regular file, a file with more than one name or a read-only
     * file (by its mode bits, even for root), which is left unchanged:
     * the refusals are made here, before anything is written. */
    FILE *(*create_file)(struct World *self, const char *name);

    /* Null where the host has no such copy, and in a world whose source is
     * not a plain file.  Moves up to `size` bytes from the current position
     * of `from`, the source this world opened, to `to` without passing them
     * through the program, and leaves both positioned behind them.
     * Returns the number of bytes moved.  It stops early at the end of
     * `from` or at any failure, which the walk's own reads and writes then
     * meet and report.  Where `checksum` is not null, the moved bytes are
     * folded into it (Checksum_Update of format/checksum.h). */
    Content_Size (*copy_data)(struct World *self, struct Byte_Source *from, FILE *to, Content_Size size,
                              dword *checksum);

    /* QELPAK_RULES_* of format/names.h: how this host compares and opens
     * names, for the walk's judgement of them. */
    unsigned name_rules;

    /* Nonzero when standard output was closed as the program started: the
     * host put a null device there, where nothing written is ever read.
     * 0 where the host does not look (Windows, DOS, the tool's worlds).
     * Beside name_rules, in the room the pointers' alignment leaves. */
    int output_closed;

    /* Null where fclose() is all there is to do.  Closes an output file
     * that create_file opened for `name`.  With `keep` nonzero it gives
     * it the attributes' mode (less the host's own mask) and time, and
     * puts it under `name`, replacing the file there (refused at create
     * time otherwise); with `keep` 0 (its content failed its check) it
     * removes what was written, and `name` keeps what it held.  0 on
     * success, nonzero when the close reported a failed write, or the
     * mode, the time or the name could not be given. */
    int (*close_file)(struct World *self, FILE *fp, const char *name, const struct File_Attributes *attributes,
                      int keep);

    /* Null where the host makes no symbolic links (DOS).  Makes `name` a
     * symbolic link to `target` (a relative path, already judged
     * contained: '\' or '/' separators, as stored), in place of a file
     * or link of that name and never through one, with `time` where not
     * null (the link's own, never its target's).  0 on success. */
    int (*make_link)(struct World *self, const char *name, const char *target, const struct Entry_Time *time);

    /* Null where the host has none.  Makes `name` a second name of the
     * file `existing` (an earlier entry's name, judged inside), in place
     * of a file of that name, with the refusals of create_file; a host
     * without hard links writes a copy with `attributes`.  0 on success. */
    int (*make_hard_link)(struct World *self, const char *name, const char *existing,
                          const struct File_Attributes *attributes);

    /* Null where the host cannot.  Gives the directory `name` (the
     * record's directory, or one inside it the run made or, with
     * `update`, found) the time `time`, never through a symbolic link.
     * 0 on success. */
    int (*set_directory_time)(struct World *self, const char *name, const struct Entry_Time *time);

    /* Null where the host cannot tell.  What the file system that the
     * record's directory is made on has free for the run's user; 0, or
     * -1 when it cannot say. */
    int (*free_space)(struct World *self, struct Free_Space *space);

    /* Nonzero for --update: the first make_directory takes an existing
     * directory of the record's name and gives 1, and every existing
     * directory make_directory takes must belong to the run's user and be
     * writable by nobody else, or it fails. */
    int update;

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
