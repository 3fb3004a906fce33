/* The standard I/O the extraction walk uses, for the DOS stub, which has no
 * C library: dos_stdio.cpp implements it over INT 21h.  Only what the walk
 * and the DOS layer call is here. */
#ifndef QELPAK_DOS_STDIO_H
#define QELPAK_DOS_STDIO_H

#include <stddef.h>

#define EOF (-1)
#define SEEK_SET 0

typedef struct Dos_File FILE;

struct Dos_File {
    unsigned short handle;
    /* Read streams fill the buffer from the file and hand it out; the
     * text stream collects output in it.  Write streams have none. */
    unsigned char *buffer;
    unsigned capacity;
    unsigned next;  /* next byte to hand out, or bytes collected */
    unsigned count; /* bytes the last refill delivered */
    char eof;
    char error;
    char text; /* "\n" goes out as CR LF */
};

#ifdef __cplusplus
extern "C" {
#endif

extern FILE Dos_Standard_Output;
#define stdout (&Dos_Standard_Output)

int getc(FILE *stream);
size_t fread(void *data, size_t size, size_t count, FILE *stream);
size_t fwrite(const void *data, size_t size, size_t count, FILE *stream);
int fputs(const char *text, FILE *stream);
int fseek(FILE *stream, long offset, int origin);
long ftell(FILE *stream);
int feof(FILE *stream);
int ferror(FILE *stream);
int fflush(FILE *stream);
int fclose(FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
