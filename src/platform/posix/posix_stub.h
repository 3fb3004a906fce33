/* What the Linux stub does on its host beyond the walk: the directory it
 * is told to extract into, and the setup program it runs afterwards. */
#ifndef QELPAK_POSIX_STUB_H
#define QELPAK_POSIX_STUB_H

#include "../platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes `dir` and its missing parents, following symbolic links on the
 * way (the user chose it), and makes it the current directory.  0 on
 * success; -1 with errno set. */
int Posix_Enter_Target(const char *dir);

/* Replaces the process with the setup program `stored` (a stored name:
 * the directory record's component first), run from inside the record's
 * directory that `world` made, with `args` (args[0] free for its path,
 * null-terminated).  Returns only when it cannot be started, with errno
 * set: the shells' status for that, 127 for a missing program, 126
 * otherwise. */
int Posix_Run_Setup(struct World *world, const char *stored, char **args);

#ifdef __cplusplus
}
#endif

#endif
