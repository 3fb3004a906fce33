/* The byte layout shared by the extractor stub and the qelpak tool.
 *
 * Kept to plain C-compatible declarations so that the stub, which is built
 * without the C++ library, can include it as well as the tool.  Everything a
 * reader or writer of self-extracting files must agree on lives here.
 */
#ifndef QELPAK_FORMAT_LAYOUT_H
#define QELPAK_FORMAT_LAYOUT_H

#include "features.h"

typedef unsigned int dword; /* 32 bits on every host we build for */
typedef unsigned char byte;

/* A content's size: 64 bits wherever a file may pass 4 GiB (the size
 * column below holds the high bits), 32 on DOS, whose files cannot. */
#if QELPAK_HAS_BIG_SIZES
typedef unsigned long long Content_Size;
#else
typedef dword Content_Size;
#endif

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

/* The stub's record extension, right behind data_offset: a magic, its own
 * length and version, then slots.  A stub made before it has other bytes
 * there, so a reader recognises it by the magic, never by position alone;
 * a later version appends slots and grows the length, and a reader takes
 * the slots it knows.  Every field is a little-endian dword unless said
 * otherwise; offsets count from the extension's first byte, which lies
 * QELPAK_EXTENSION_AT bytes behind the marker's first.  The patched slots
 * hold QELPAK_UNPATCHED_OFFSET in a bare stub. */
#define QELPAK_EXTENSION_AT (QELPAK_MARKER_SIZE + 4)
#define QELPAK_EXTENSION_MAGIC_BYTES 'Q', 'E', 'L', 'P', 'A', 'K', 'E', 'X'
#define QELPAK_EXTENSION_MAGIC_SIZE 8
#define QELPAK_EXTENSION_LENGTH_AT 8   /* bytes of the extension, magic included */
#define QELPAK_EXTENSION_VERSION_AT 12
#define QELPAK_EXTENSION_TABLE_AT 16   /* patched: the entry table's offset */
#define QELPAK_EXTENSION_SETUP_AT 20   /* patched: the setup program's entry, 1 first; 0 none */
#define QELPAK_EXTENSION_BLOCKS_AT 24  /* patched: the block index's offset; none for a stored archive */
#define QELPAK_EXTENSION_BUILDER_AT 28 /* 16 bytes: the qelpak version, zero-padded */
#define QELPAK_BUILDER_SIZE 16
/* 2: the stub reads entry tables of version 2 (and 1). */
#define QELPAK_EXTENSION_VERSION 2
#define QELPAK_EXTENSION_SIZE 44
/* A stub that decodes blocks has 4 bytes more: the codecs it decodes, a
 * mask of QELPAK_CODEC_BIT.  A shorter extension decodes none. */
#define QELPAK_EXTENSION_CODECS_AT 44
#define QELPAK_EXTENSION_DECODING_SIZE 48
/* The patched slots, one run of dwords from the table's offset on. */
#define QELPAK_EXTENSION_PATCHED_SLOTS 3

/* The entry table, written into the free bytes between the stub's image
 * and data_offset, which no reader of the archive alone ever reads.
 * Version 2, which this release writes:
 *
 *   magic (8 bytes), version, length (of the whole table, its checksum
 *   included), entry count, directory count, row length in bytes, the
 *   columns present (a bit mask), the columns required (a subset of those
 *   present: a reader that does not know one of them refuses the table),
 *   the checksum of the directory record (its name and zero byte),
 *   per entry in archive order a row of `row length` bytes: the present
 *     columns in bit order, each right behind the one before; a reader
 *     takes the columns it knows, which come first (bits are assigned in
 *     increasing order), and skips to the row's end,
 *   the empty directories: names as stored, each with its zero byte,
 *   the checksum of every byte of the table before it.
 *
 * Version 1 (0.2.0 and 0.3.0) has the header up to the directory count
 * and rows of 8 bytes: the content's checksum, the mode word and a
 * 16-bit word of zero; no column covers names or sizes.
 *
 * Checksums are CRC-32C (format/checksum.h). */
#define QELPAK_TABLE_MAGIC_BYTES 'Q', 'E', 'L', 'P', 'A', 'K', 'T', 'B'
#define QELPAK_TABLE_MAGIC_SIZE 8
#define QELPAK_TABLE_VERSION_AT 8
#define QELPAK_TABLE_LENGTH_AT 12
#define QELPAK_TABLE_ENTRIES_AT 16
#define QELPAK_TABLE_DIRECTORIES_AT 20
#define QELPAK_TABLE_ROW_LENGTH_AT 24
#define QELPAK_TABLE_PRESENT_AT 28
#define QELPAK_TABLE_REQUIRED_AT 32
#define QELPAK_TABLE_DIRECTORY_AT 36 /* the directory record's checksum */
#define QELPAK_TABLE_HEADER_SIZE 40
#define QELPAK_TABLE_CHECKSUM_SIZE 4
#define QELPAK_TABLE_VERSION 2
#define QELPAK_TABLE_V1_VERSION 1
#define QELPAK_TABLE_V1_HEADER_SIZE 24
#define QELPAK_TABLE_V1_ROW_LENGTH 8
/* The table's size is bounded so a reader can trust its length field. */
#define QELPAK_TABLE_MAX_LENGTH 0x7FFFFFFFu
/* A row is at most this long, so a reader's block holds whole rows. */
#define QELPAK_TABLE_MAX_ROW_LENGTH 256

/* The columns of a row, by bit.  The content's checksum is in every
 * table. */
#define QELPAK_COLUMN_CONTENT 0x1u /* CRC-32C of the content: 4 bytes */
#define QELPAK_COLUMN_MODE 0x2u    /* the mode word: 2 bytes */
#define QELPAK_COLUMN_RECORD 0x4u  /* CRC-32C of the name, its zero byte and the size field: 4 bytes */
/* The offset of the entry's record (its name's first byte) in the stored
 * stream that the blocks decode to: 8 bytes.  Required wherever present,
 * so that a stub that decodes no blocks refuses the table before it makes
 * anything. */
#define QELPAK_COLUMN_OFFSET 0x8u
/* The content's whole size, 8 bytes; its low 32 bits are the record's
 * size field.  Present in every table create writes (what a run will
 * write is known before anything is made); required where a size passes
 * 4 GiB, which a reader of the size field alone would get wrong. */
#define QELPAK_COLUMN_SIZE 0x10u
/* The modification time, 12 bytes: seconds since 1970-01-01 UTC (signed,
 * 8 bytes) and nanoseconds (4 bytes, below 10^9: more is damage).  Never
 * required: a reader that skips it makes the same files with the time of
 * their writing.  Where it is present the directory section follows the
 * table (below). */
#define QELPAK_COLUMN_TIME 0x20u
/* What the entry is, 4 bytes: QELPAK_LINK_NONE for a regular file,
 * QELPAK_LINK_SYMBOLIC for a symbolic link (its content is the target),
 * else a hard link to the entry of that number (1 for the first, always
 * an earlier regular one; its content is that entry's stored name).
 * Present and required only where the archive holds a link. */
#define QELPAK_COLUMN_LINK 0x40u
#define QELPAK_LINK_NONE 0u
#define QELPAK_LINK_SYMBOLIC 0xFFFFFFFFu
/* A symbolic link's target and a hard link's name: at most this many
 * bytes, no zero byte among them. */
#define QELPAK_MAX_LINK_LENGTH QELPAK_MAX_NAME_LENGTH
/* Required columns that a reader of records alone would get wrong: an
 * archive whose table requires one of them begins at data_offset with
 * the lead byte (QELPAK_BLOCKS_LEAD), at which such a reader stops before
 * it makes anything; its records begin right behind it (in a compressed
 * archive, in the stored stream its blocks decode to). */
#define QELPAK_LEAD_COLUMNS (QELPAK_COLUMN_OFFSET | QELPAK_COLUMN_SIZE | QELPAK_COLUMN_LINK)
/* Every column whose size a reader knows (the walk skips those its
 * build does not read: QELPAK_READ_COLUMNS of features.h). */
#define QELPAK_COLUMNS_KNOWN (0x7u | QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME | QELPAK_COLUMN_LINK)
/* What a stub that decodes blocks, and the tool, know. */
#define QELPAK_COLUMNS_KNOWN_DECODING (QELPAK_COLUMNS_KNOWN | QELPAK_COLUMN_OFFSET)
/* The columns and row of a compressed file's table. */
#define QELPAK_BLOCKS_COLUMNS (QELPAK_CREATE_COLUMNS | QELPAK_COLUMN_OFFSET)
#define QELPAK_BLOCKS_REQUIRED (QELPAK_CREATE_REQUIRED | QELPAK_COLUMN_OFFSET)
#define QELPAK_BLOCKS_ROW_LENGTH 18
/* What `qelpak create` writes: every column, the checks required. */
#define QELPAK_CREATE_COLUMNS (QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD)
#define QELPAK_CREATE_REQUIRED (QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD)
/* The row create writes: content checksum, mode, record checksum. */
#define QELPAK_TABLE_ROW_LENGTH 10
/* What a version 1 table holds. */
#define QELPAK_V1_COLUMNS (QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE)

/* A compressed archive.  At data_offset lies one zero byte, an empty
 * directory record, at which a reader of stored records stops before it
 * makes anything; the blocks follow it back to back up to the archive's
 * end.  Each block is one frame of the index's codec and decodes to its
 * row's stored size; the blocks decoded one after the other are the
 * stored stream, which is exactly a stored archive (directory record,
 * entries).  The index lies in the gap between the entry table and
 * data_offset, where the extension's blocks slot says:
 *
 *   magic (8 bytes), version, length (of the whole index, its checksum
 *   included), codec, the largest stored size of a block (at most
 *   QELPAK_BLOCK_MAX), block count (at least 1), the stored stream's
 *   length (8 bytes),
 *   per block a row: its compressed size, its stored size (neither 0),
 *     the CRC-32C of its compressed bytes; its offset is data_offset + 1
 *     plus the compressed sizes before it,
 *   the checksum of every byte of the index before it.
 *
 * The compressed sizes add up to the archive's end, the stored sizes to
 * the stored length. */
#define QELPAK_BLOCKS_LEAD 0x00
#define QELPAK_INDEX_MAGIC_BYTES 'Q', 'E', 'L', 'P', 'A', 'K', 'B', 'X'
#define QELPAK_INDEX_MAGIC_SIZE 8
#define QELPAK_INDEX_VERSION_AT 8
#define QELPAK_INDEX_LENGTH_AT 12
#define QELPAK_INDEX_CODEC_AT 16
#define QELPAK_INDEX_LARGEST_AT 20
#define QELPAK_INDEX_COUNT_AT 24
#define QELPAK_INDEX_STORED_AT 28 /* 8 bytes */
#define QELPAK_INDEX_HEADER_SIZE 36
#define QELPAK_INDEX_ROW_SIZE 12
#define QELPAK_INDEX_VERSION 1
#define QELPAK_BLOCK_MAX (64u << 20)
/* The most a block of `stored` bytes takes compressed: above what either
 * codec makes of bytes it cannot shrink, so that a reader's slot for the
 * compressed bytes is bounded by the largest block. */
#define QELPAK_BLOCK_COMPRESSED_MAX(stored) ((stored) + (stored) / 64 + 1024u)
/* Codecs, by number in the index; a stub's mask has bit (1 << codec). */
#define QELPAK_CODEC_ZSTD 1    /* one zstd frame (magic 28 B5 2F FD), window at most the block */
#define QELPAK_CODEC_DEFLATE 2 /* one zlib stream (RFC 1950) */
/* One raw LZMA2 stream (no .xz container) ending in its end marker, its
 * dictionary the index's largest block, at least 4 KiB: codec_lzma.cpp. */
#define QELPAK_CODEC_LZMA2 3
#define QELPAK_CODEC_BIT(codec) (1u << (codec))

/* The directory section, right behind the entry table wherever the
 * table has the time column: run flags and the time of each directory.
 *
 *   magic (8 bytes), version, length (of the whole section, its
 *   checksum included), flags (QELPAK_RUN_*: a reader refuses a flag it
 *   does not know), directory count,
 *   per directory: seconds (signed, 8 bytes), nanoseconds (below 10^9),
 *     its name as stored with its zero byte: the directory record's
 *     name, or a directory inside it that the run makes (on an entry's
 *     path, or an empty one of the table),
 *   the checksum of every byte of the section before it.
 *
 * The run sets each listed directory's time last of all, after every
 * file, link and directory is made. */
#define QELPAK_SECTION_MAGIC_BYTES 'Q', 'E', 'L', 'P', 'A', 'K', 'D', 'T'
#define QELPAK_SECTION_MAGIC_SIZE 8
#define QELPAK_SECTION_VERSION_AT 8
#define QELPAK_SECTION_LENGTH_AT 12
#define QELPAK_SECTION_FLAGS_AT 16
#define QELPAK_SECTION_COUNT_AT 20
#define QELPAK_SECTION_HEADER_SIZE 24
#define QELPAK_SECTION_VERSION 1
#define QELPAK_TIME_SIZE 12
#define QELPAK_NANOSECONDS 1000000000u
/* A time as the table keeps it: seconds since 1970-01-01 UTC and
 * nanoseconds, below QELPAK_NANOSECONDS. */
struct Entry_Time {
    long long seconds;
    dword nanoseconds;
};
/* Check every content against its checksum before anything is made
 * (create --check-first): the archive is read twice. */
#define QELPAK_RUN_CHECK_FIRST 0x1u
#define QELPAK_RUN_FLAGS_KNOWN QELPAK_RUN_CHECK_FIRST

#define QELPAK_MODE_ABSENT 0xFFFFu /* leave the host's default */
#define QELPAK_MODE_BITS 0777u
/* Whether a file stored with `mode` is read-only once made, on a host that
 * compares names by `rules` (QELPAK_RULES_* of names.h): on Linux without
 * its owner's write bit (the run's user owns it, and the stub refuses it
 * even to root), on Windows and DOS, which keep one read-only bit, without
 * any write bit.  No host replaces a read-only file, so a later entry of
 * its name fails. */
#define QELPAK_MODE_READ_ONLY(mode, rules)                                                         \
    ((mode) != QELPAK_MODE_ABSENT && ((mode) & ((rules) & QELPAK_RULES_FOLD_CASE ? 0222u : 0200u)) == 0)

#endif
