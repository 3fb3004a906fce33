/* Compiles the DOS stream layer on the host, for its tests: its FILE and
 * functions take names of their own, so they live beside the C library's
 * in one program.  Forced into the layer's sources and included by the
 * tests before the layer's stdio.h. */
#ifndef QELPAK_DOS_HOST_NAMES_H
#define QELPAK_DOS_HOST_NAMES_H

#undef stdout
#define FILE Dos_FILE
#define getc Dos_getc
#define fread Dos_fread
#define fwrite Dos_fwrite
#define fputs Dos_fputs
#define fseek Dos_fseek
#define ftell Dos_ftell
#define feof Dos_feof
#define ferror Dos_ferror
#define fflush Dos_fflush
#define fclose Dos_fclose

#endif
