/* The stream the readers of a self-extracting file read it through: the
 * record reader (records.h), the entry table's reader (entry_table.h) and,
 * through them, the walk and the tool.  A struct of operations of its
 * own, as a World is, so that what stands under it (a C stream, the
 * tool's C++ stream, later a decoder of stored contents) is the source's
 * business alone.  A source with state embeds this struct as its first
 * member.  A stub without QELPAK_HAS_SOURCE_OPERATIONS (features.h)
 * reads its C stream directly instead, through the same calls
 * (Source_Read ...). */
#ifndef QELPAK_FORMAT_BYTE_SOURCE_H
#define QELPAK_FORMAT_BYTE_SOURCE_H

#include "features.h"
#include "file_offset.h"
#include "layout.h"

#include <stddef.h>
#include <stdio.h>

#if !QELPAK_HAS_SOURCE_OPERATIONS
/* A stub that reads nothing but its own file: the source is its C stream
 * itself, and each operation the C library's own call, as the walk made
 * them before it read through a source. */
struct Byte_Source;

static inline FILE *Source_File(struct Byte_Source *source) { return (FILE *)(void *)source; }

static inline size_t Source_Read(struct Byte_Source *source, void *data, size_t size)
{
    return fread(data, 1, size, Source_File(source));
}
static inline int Source_Get(struct Byte_Source *source) { return getc(Source_File(source)); }
static inline int Source_Position(struct Byte_Source *source, File_Offset at)
{
    return Seek_File(Source_File(source), at, SEEK_SET);
}
static inline File_Offset Source_Tell(struct Byte_Source *source) { return Tell_File(Source_File(source)); }
static inline int Source_Failed(struct Byte_Source *source) { return ferror(Source_File(source)); }
/* Made only where used: the DOS stub's C library has neither clearerr
 * nor SEEK_END, and it lists and checks nothing. */
#define Source_Clear(source) clearerr(Source_File(source))
#define Source_Length(source)                                                                   \
    (Seek_File(Source_File(source), 0, SEEK_END) != 0 ? (File_Offset)-1 : Tell_File(Source_File(source)))
static inline int Source_Close(struct Byte_Source *source) { return fclose(Source_File(source)); }

/* Nothing to keep beside the stream. */
struct File_Source {
    char unused;
};

static inline struct Byte_Source *File_Source_Open(struct File_Source *source, FILE *file)
{
    (void)source;
    return (struct Byte_Source *)(void *)file;
}
#else
struct Byte_Source {
    /* Bytes the source has read ahead and not yet handed out, where it
     * keeps a window of its own (both null where it keeps none):
     * Source_Get takes them without a call, and the operations below
     * count them as taken. */
    const byte *next;
    const byte *end;
    /* Up to `size` bytes into `data`; returns how many.  Fewer only at
     * the end of the source or after a failure (`failed` tells which). */
    size_t (*read)(struct Byte_Source *self, void *data, size_t size);
    /* The next byte (0 to 255), or -1 at the end or after a failure.
     * Names are read a byte at a time: this is the cheap path for them,
     * as light as getc. */
    int (*get)(struct Byte_Source *self);
    /* Moves to the absolute offset `at`; 0 on success. */
    int (*position)(struct Byte_Source *self, File_Offset at);
    /* The offset of the next byte; -1 when it cannot be told. */
    File_Offset (*tell)(struct Byte_Source *self);
    /* Nonzero once a read has failed, as against reaching the end. */
    int (*failed)(struct Byte_Source *self);
    /* Forgets a failure and the end met, for a read again after a move. */
    void (*clear)(struct Byte_Source *self);
    /* Moves to the end; returns its offset, the source's length, or -1. */
    File_Offset (*length)(struct Byte_Source *self);
    /* Ends the source and what stands under it; 0 on success.  Does
     * nothing for a source whose owner ends it (the tool's readers of a
     * stream). */
    int (*close)(struct Byte_Source *self);
};

/* What the readers call, the same in either build. */
static inline size_t Source_Read(struct Byte_Source *source, void *data, size_t size)
{
    return source->read(source, data, size);
}
static inline int Source_Get(struct Byte_Source *source)
{
    return source->next != source->end ? *source->next++ : source->get(source);
}
static inline int Source_Position(struct Byte_Source *source, File_Offset at)
{
    return source->position(source, at);
}
static inline File_Offset Source_Tell(struct Byte_Source *source) { return source->tell(source); }
static inline int Source_Failed(struct Byte_Source *source) { return source->failed(source); }
static inline void Source_Clear(struct Byte_Source *source) { source->clear(source); }
static inline File_Offset Source_Length(struct Byte_Source *source) { return source->length(source); }
static inline int Source_Close(struct Byte_Source *source) { return source->close(source); }

/* A source over a C stream, which every world opens today. */
struct File_Source {
    struct Byte_Source source;
    FILE *file;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Makes `source` read `file` from where it stands; returns the source,
 * which closes the file as it is closed.  Null for a null `file` (a
 * failed open). */
struct Byte_Source *File_Source_Open(struct File_Source *source, FILE *file);

#ifdef __cplusplus
}
#endif
#endif

#endif
