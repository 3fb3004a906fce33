/*
 * Puts a C stdio stream behind the Byte_Source calls: File_Source_Open fills in the function
 * pointers and keeps the FILE, which each function gets back by casting the source to its
 * File_Source.
 */
#include "byte_source.h"

#if QELPAK_HAS_SOURCE_OPERATIONS /* else the calls are the C library's own */

/* The source's own struct is first in File_Source. */
static FILE *File_Of(struct Byte_Source *self) { return ((struct File_Source *)self)->file; }

static size_t File_Read(struct Byte_Source *self, void *data, size_t size)
{
    // With an element size of 1 the result counts bytes, so a short read tells exactly how many
    // arrived.
    return fread(data, 1, size, File_Of(self));
}

static int File_Get(struct Byte_Source *self) { return getc(File_Of(self)); }

static int File_Position(struct Byte_Source *self, File_Offset at) { return Seek_File(File_Of(self), at, SEEK_SET); }

static File_Offset File_Tell(struct Byte_Source *self) { return Tell_File(File_Of(self)); }

static int File_Failed(struct Byte_Source *self) { return ferror(File_Of(self)); }

static void File_Clear(struct Byte_Source *self) { clearerr(File_Of(self)); }

static File_Offset File_Length(struct Byte_Source *self)
{
    // Leaves the stream at its end, so reading on needs a new position first.
    return Seek_File(File_Of(self), 0, SEEK_END) != 0 ? -1 : Tell_File(File_Of(self));
}

static int File_Close(struct Byte_Source *self) { return fclose(File_Of(self)); }

extern "C" struct Byte_Source *File_Source_Open(struct File_Source *source, FILE *file)
{
    // A null stream, as a failed fopen returns, gives a null source and leaves the struct
    // untouched.
    if (!file)
        return 0;
    source->source.next = 0; /* getc is the window */
    source->source.end = 0;
    source->source.read = File_Read;
    source->source.get = File_Get;
    source->source.position = File_Position;
    source->source.tell = File_Tell;
    source->source.failed = File_Failed;
    source->source.clear = File_Clear;
    source->source.length = File_Length;
    source->source.close = File_Close;
    source->file = file;
    return &source->source;
}
#endif
