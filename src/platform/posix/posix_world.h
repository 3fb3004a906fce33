/* The POSIX host layer's operations, for code that composes its own world
 * from them (the qelpak tool opens a named file instead of its own). */
#ifndef QELPAK_POSIX_WORLD_H
#define QELPAK_POSIX_WORLD_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE *Posix_Open_Own_File(const char *args0);
FILE *Posix_Open_File(const char *path);
int Posix_Make_Directory(const char *name);
FILE *Posix_Create_File(const char *name);

#ifdef __cplusplus
}
#endif

#endif
