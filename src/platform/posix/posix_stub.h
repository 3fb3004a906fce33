/* What the Linux stub does on its host beyond the walk: its start, the
 * directory it is told to extract into, and the setup program it runs
 * afterwards, as the operations of the world Platform_Start returns. */
#ifndef QELPAK_POSIX_STUB_H
#define QELPAK_POSIX_STUB_H

#include "../platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The World's enter_target (platform.h): the archive is opened before the
 * current directory changes, then `dir` and its missing parents are made
 * and `dir` becomes the current directory.  -1 with errno set. */
int Posix_Enter_Target(struct World *self, const char *dir, const char *path);

/* The World's run_setup (platform.h) for the world of posix_world.h: an
 * empty `stored` (the run kept no name) is a missing program. */
int Posix_Run_Setup(struct World *self, const char *stored, char **args);

#ifdef __cplusplus
}
#endif

#endif
