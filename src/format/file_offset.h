/* Positions in the self-extracting file, which the format's 32-bit offsets
 * reach up to 4 GiB into: a long holds them on 64-bit Linux (LP64), but
 * Windows' long and 32-bit Linux's have 32 bits, so there the streams are
 * positioned with 64-bit calls.  DOS files stay far below 2 GiB. */
#ifndef QELPAK_FORMAT_FILE_OFFSET_H
#define QELPAK_FORMAT_FILE_OFFSET_H

#include <stdio.h>

#ifdef _WIN32
/* msvcrt's fpos_t is the 64-bit position itself.  (mingw-w64's _fseeki64
 * would do the same, but as code of its own linked into the stub.) */
typedef long long File_Offset;

static inline int Seek_File(FILE *stream, File_Offset offset, int whence)
{
    fpos_t position = offset;

    if (whence != SEEK_SET)
        return fseek(stream, (long)offset, whence);
    /* The seek to the start clears the end-of-file indicator, as any
     * successful seek must; Wine's fsetpos leaves it set. */
    return fseek(stream, 0, SEEK_SET) != 0 ? -1 : fsetpos(stream, &position);
}

static inline File_Offset Tell_File(FILE *stream)
{
    fpos_t position;

    return fgetpos(stream, &position) != 0 ? -1 : (File_Offset)position;
}
#elif defined(__linux__) && !defined(__LP64__) && !defined(QELPAK_STUB_DOS)
/* 32-bit Linux: fseek's long would fail from 2 GiB on (EINVAL).  musl's
 * off_t is 64 bits wide on every processor (glibc's with
 * _FILE_OFFSET_BITS=64); the array's size is negative where it is not. */
#include <sys/types.h>

typedef off_t File_Offset;
typedef char File_Offset_Has_64_Bits[sizeof(off_t) >= 8 ? 1 : -1];
#define Seek_File fseeko
#define Tell_File ftello
#else
typedef long File_Offset;
#define Seek_File fseek
#define Tell_File ftell
#endif

#endif
