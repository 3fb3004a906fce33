/* The byte layout shared by the extractor stub and the qelpak tool.
 *
 * Kept to plain C-compatible declarations so that the stub, which is built
 * without the C++ library, can include it as well as the tool.  Everything a
 * reader or writer of self-extracting files must agree on lives here.
 */
#ifndef QELPAK_FORMAT_LAYOUT_H
#define QELPAK_FORMAT_LAYOUT_H

typedef unsigned int dword; /* 32 bits on every host we build for */
typedef unsigned char byte;

/* The stub keeps the archive's start offset in its initialised data, right
 * behind these 16 bytes.  The builder finds the marker (it occurs once in a
 * stub) and patches the 4 bytes after it, least significant byte first. */
#define QELPAK_MARKER_BYTES \
    'Q', 'E', 'L', 'P', 'A', 'K', '_', 'D', 'A', 'T', 'A', '_', 'O', 'F', 'S', ':'
#define QELPAK_MARKER_SIZE 16

/* An unpatched stub points past any file it could be part of, so running
 * the bare stub reports that no archive is behind it. */
#define QELPAK_UNPATCHED_OFFSET 0xFFFFFFFFu

/* A name and its zero byte must fit the extractor's 256-byte buffer. */
#define QELPAK_NAME_BUFFER 256
#define QELPAK_MAX_NAME_LENGTH 255

/* An entry's size field: a little-endian dword. */
#define QELPAK_SIZE_FIELD 4

#endif
