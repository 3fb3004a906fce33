/* Buffered streams over DOS handles, just what the walk needs.
 *
 * The end-of-file indicator is set by every read that delivers less than
 * asked for, whether the end of the file or a failure stopped it; a read
 * that delivers everything leaves it clear.  Positioning clears it.  The
 * error indicator is set as well when DOS reports a failure, so callers
 * can tell the two apart.
 *
 * Read streams hand out bytes from their buffer and refill it one DOS read
 * at a time; a request the buffer cannot hold goes straight to the file.
 * Write streams have no buffer: each fwrite is one DOS write per block, so
 * a full disk shows at the write that met it.  Standard output is a text
 * stream: "\n" goes out as CR LF, and each line is written as it ends. */
#include "dos_services.h"

#include <stdio.h>

/* DOS moves at most this many bytes per call. */
#define BLOCK_LIMIT 0x8000u

static unsigned char output_buffer[128];

FILE Dos_Standard_Output = {1, output_buffer, sizeof output_buffer, 0, 0, 0, 0, 1};

static void Copy_Bytes(unsigned char *to, const unsigned char *from, unsigned size)
{
    while (size--)
        *to++ = *from++;
}

/* One DOS read into the buffer.  0 when nothing came. */
static int Refill(FILE *stream)
{
    unsigned got = 0;

    stream->next = 0;
    stream->count = 0;
    if (Dos_Read(stream->handle, stream->buffer, stream->capacity, &got) != 0)
        stream->error = 1;
    if (got == 0) {
        stream->eof = 1;
        return 0;
    }
    stream->count = got;
    return 1;
}

extern "C" int getc(FILE *stream)
{
    if (stream->next == stream->count && !Refill(stream))
        return EOF;
    return stream->buffer[stream->next++];
}

extern "C" size_t fread(void *data, size_t size, size_t count, FILE *stream)
{
    unsigned char *to = (unsigned char *)data;
    size_t want = size * count;
    size_t left = want;
    size_t n;
    unsigned got;

    while (left > 0) {
        /* First exhaust the buffer. */
        n = stream->count - stream->next;
        if (n > 0) {
            if (n > left)
                n = left;
            Copy_Bytes(to, stream->buffer + stream->next, (unsigned)n);
            stream->next += (unsigned)n;
        } else if (left >= stream->capacity) {
            n = left < BLOCK_LIMIT ? left : BLOCK_LIMIT;
            got = 0;
            if (Dos_Read(stream->handle, to, (unsigned)n, &got) != 0)
                stream->error = 1;
            if (got == 0) {
                stream->eof = 1;
                break;
            }
            n = got;
        } else {
            if (!Refill(stream))
                break;
            continue; /* and take from the buffer */
        }
        to += n;
        left -= n;
    }
    return size ? (want - left) / size : 0;
}

/* Writes all of `size` bytes or sets the error indicator. */
static int Write_Through(FILE *stream, const unsigned char *data, size_t size)
{
    unsigned n;
    unsigned done;

    while (size > 0) {
        n = size < BLOCK_LIMIT ? (unsigned)size : BLOCK_LIMIT;
        if (Dos_Write(stream->handle, data, n, &done) != 0 || done != n) {
            stream->error = 1;
            return 0;
        }
        data += n;
        size -= n;
    }
    return 1;
}

static int Flush_Text(FILE *stream)
{
    int ok = Write_Through(stream, stream->buffer, stream->next);

    stream->next = 0;
    return ok;
}

static void Put_Text(FILE *stream, unsigned char c)
{
    if (stream->next == stream->capacity)
        Flush_Text(stream);
    stream->buffer[stream->next++] = c;
}

extern "C" size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    const unsigned char *from = (const unsigned char *)data;
    size_t total = size * count;
    size_t k;

    if (!stream->text)
        return Write_Through(stream, from, total) ? count : 0;
    for (k = 0; k < total; k++) {
        if (from[k] == '\n')
            Put_Text(stream, '\r');
        Put_Text(stream, from[k]);
        if (from[k] == '\n')
            Flush_Text(stream);
    }
    return stream->error ? 0 : count;
}

extern "C" int fputs(const char *text, FILE *stream)
{
    size_t length = 0;

    while (text[length])
        length++;
    return fwrite(text, 1, length, stream) == length ? 0 : EOF;
}

extern "C" int fseek(FILE *stream, long offset, int origin)
{
    (void)origin; /* always SEEK_SET here */
    stream->next = 0;
    stream->count = 0;
    stream->eof = 0;
    /* The offset is a dword: DOS positions with 32 unsigned bits. */
    return Dos_Seek(stream->handle, (dword)offset) ? -1 : 0;
}

/* Of a read stream: the file's position less what the buffer still holds. */
extern "C" long ftell(FILE *stream)
{
    dword at;

    if (Dos_Tell(stream->handle, &at) != 0)
        return -1;
    return (long)(at - (stream->count - stream->next));
}

extern "C" int feof(FILE *stream) { return stream->eof; }

extern "C" int ferror(FILE *stream) { return stream->error; }

/* EOF when anything written through the stream failed, now or before. */
extern "C" int fflush(FILE *stream)
{
    if (stream->text && stream->next > 0)
        Flush_Text(stream);
    return stream->error ? EOF : 0;
}

extern "C" int fclose(FILE *stream)
{
    int failed = fflush(stream) != 0;

    if (Dos_Close(stream->handle) != 0)
        failed = 1;
    return failed ? EOF : 0;
}
