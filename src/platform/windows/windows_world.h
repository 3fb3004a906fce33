/* The Windows host layer's world: the walk's directories and files made
 * through the wide-character API of kernel32, under a base directory held
 * as an absolute "\\?\" path, so that no path is cut at MAX_PATH. */
#ifndef QELPAK_WINDOWS_WORLD_H
#define QELPAK_WINDOWS_WORLD_H

#include "../platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes `dir` (UTF-8, relative to the current directory or absolute) and
 * its missing parents, and makes it the directory the walk extracts into.
 * The levels that are there already are taken as they are (the user chose
 * them), the last one must be a directory.  0 on success; -1 with errno
 * set.  Every failure of the layer sets errno (Windows' own codes mapped
 * to their errno values), and msvcrt sets it for a failed write, so the
 * reasons come from Errno_Reason (posix/reasons.h) in the Linux stub's
 * words. */
int Windows_Enter_Target(struct World *world, const char *dir);

#ifdef __cplusplus
}
#endif

#endif
