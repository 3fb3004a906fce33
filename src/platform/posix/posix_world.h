/* The POSIX host layer's world, for the stub and for code that composes its
 * own world from its operations (the qelpak tool opens a named file instead
 * of its own, and counts what is copied). */
#ifndef QELPAK_POSIX_WORLD_H
#define QELPAK_POSIX_WORLD_H

#include "../../format/block_source.h"
#include "../../format/byte_source.h"
#include "../platform.h"
#include "../common/reasons.h"

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Posix_World {
    struct World base;
    /* The directory record's directory, held open once it is made, so
     * that every entry is created relative to it and nothing on the way
     * can be swapped for a symbolic link; -1 before. */
    int directory;
    /* The creation mask, read when the first mode is set; -1 before. */
    mode_t mask;
    /* The archive's source, over the file open_archive opened: the file
     * Posix_Copy_Data copies from in the kernel. */
    struct File_Source source;
};

#if QELPAK_HAS_BLOCKS
/* pthreads, to decode blocks on (posix_threads.cpp). */
extern const struct Block_Threads Posix_Threads;
#define POSIX_WORLD_THREADS , .threads = &Posix_Threads
#else
#define POSIX_WORLD_THREADS
#endif

/* A Posix_World filled member by member: the archive from `open`, --target
 * and the setup program from `enter` and `setup` (null: none), errno's
 * words for the failures, the threads to decode blocks on.  For a world
 * that is static from the start (the stub's), and for Posix_World_Init. */
#define POSIX_WORLD_INITIALIZER(open, enter, setup)                                             \
    {.base = {.open_archive = (open),                                                           \
              .make_directory = Posix_Make_Directory,                                           \
              .create_file = Posix_Create_File,                                                 \
              .copy_data = Posix_Copy_Data,                                                     \
              .name_rules = 0,                                                                  \
              .output_closed = 0,                                                               \
              .close_file = Posix_Close_File,                                                   \
              .make_link = Posix_Make_Link,                                                     \
              .make_hard_link = Posix_Make_Hard_Link,                                           \
              .set_directory_time = Posix_Set_Directory_Time,                                   \
              .free_space = Posix_Free_Space,                                                   \
              .update = 0,                                                                      \
              .enter_target = (enter),                                                          \
              .run_setup = (setup),                                                             \
              .reason = World_Errno_Reason POSIX_WORLD_THREADS},                                \
     .directory = -1,                                                                           \
     .mask = (mode_t)-1,                                                                        \
     .source = {}}

/* `file` (null: a failed open) as the archive's source, in `self`, a
 * Posix_World; in a stub the file itself. */
static inline struct Byte_Source *Posix_Archive_Source(struct World *self, FILE *file)
{
    return File_Source_Open(&((struct Posix_World *)self)->source, file);
}

/* A world whose archive comes from `open_archive` (Posix_Open_Archive for
 * a named file), with no --target and no setup program. */
void Posix_World_Init(struct Posix_World *world,
                      struct Byte_Source *(*open_archive)(struct World *self, const char *path));

/* Closes what the world holds open. */
void Posix_World_End(struct Posix_World *world);

FILE *Posix_Open_Own_File(struct World *self, const char *args0);
FILE *Posix_Open_File(struct World *self, const char *path);
/* The named file as the archive's source: an open_archive. */
struct Byte_Source *Posix_Open_Archive(struct World *self, const char *path);
int Posix_Make_Directory(struct World *self, const char *name);
FILE *Posix_Create_File(struct World *self, const char *name);
Content_Size Posix_Copy_Data(struct World *self, struct Byte_Source *from, FILE *to, Content_Size size,
                             dword *checksum);
int Posix_Close_File(struct World *self, FILE *fp, const char *name, const struct File_Attributes *attributes,
                     int keep);
int Posix_Make_Link(struct World *self, const char *name, const char *target, const struct Entry_Time *time);
int Posix_Make_Hard_Link(struct World *self, const char *name, const char *existing,
                         const struct File_Attributes *attributes);
int Posix_Set_Directory_Time(struct World *self, const char *name, const struct Entry_Time *time);
int Posix_Free_Space(struct World *self, struct Free_Space *space);

/* Every signal whose default action ends the process, and that is not
 * ignored, first removes the temporary that create_file, make_link or
 * make_hard_link has open, then ends the process as it would have.  For
 * the stub's start and the tool's extract. */
void Posix_Catch_Signals(void);

#ifdef __cplusplus
}
#endif

#endif
