/* What each build of the walk carries.  Every stub must fit its size
 * limit, so each leaves out what its host never needs.  The build names
 * the stub it makes with one definition, QELPAK_STUB_LINUX,
 * QELPAK_STUB_WINDOWS or QELPAK_STUB_DOS, and this header is the one place
 * that says what goes with each; without one (the qelpak tool, the tests)
 * everything is there.
 *
 * Each feature is 0 or 1, for an ordinary `if`: the compiler drops the
 * code a stub goes without, and the linker the functions and data only
 * that code used (-ffunction-sections, -fdata-sections, --gc-sections).
 * Where a choice is a type or a definition, `#if` tests it instead. */
#ifndef QELPAK_FORMAT_FEATURES_H
#define QELPAK_FORMAT_FEATURES_H

#if defined(QELPAK_STUB_LINUX) + defined(QELPAK_STUB_WINDOWS) + defined(QELPAK_STUB_DOS) > 1
#error "a build makes one stub: QELPAK_STUB_LINUX, QELPAK_STUB_WINDOWS or QELPAK_STUB_DOS"
#endif

#if defined(QELPAK_STUB_DOS)
/* 12 KiB: the walk and two switches, in the code page's bytes. */
#define QELPAK_HAS_OPTIONS 0
#define QELPAK_HAS_DOS_SWITCHES 1
#define QELPAK_HAS_REASONS 0
#define QELPAK_HAS_SETUP 0
#define QELPAK_HAS_WINDOWS_NAMES 0
#define QELPAK_HAS_UTF8 0
#define QELPAK_HAS_WIDE_COUNTS 0
#define QELPAK_HAS_SOURCE_OPERATIONS 0
#define QELPAK_HAS_MUSL_NOTICE 0
#define QELPAK_HAS_BIG_SIZES 0
#define QELPAK_HAS_LINKS 0
#define QELPAK_HAS_TIMES 1
#elif defined(QELPAK_STUB_WINDOWS)
/* The whole command line; the setup program runs on Linux alone. */
#define QELPAK_HAS_OPTIONS 1
#define QELPAK_HAS_DOS_SWITCHES 0
#define QELPAK_HAS_REASONS 1
#define QELPAK_HAS_SETUP 0
#define QELPAK_HAS_WINDOWS_NAMES 1
#define QELPAK_HAS_UTF8 1
#define QELPAK_HAS_WIDE_COUNTS 1
#define QELPAK_HAS_SOURCE_OPERATIONS QELPAK_HAS_BLOCKS
#define QELPAK_HAS_MUSL_NOTICE 0
#define QELPAK_HAS_BIG_SIZES 1
#define QELPAK_HAS_LINKS 1
#define QELPAK_HAS_TIMES 1
#elif defined(QELPAK_STUB_LINUX)
/* Every processor's: no Windows names, which no Linux host refuses. */
#define QELPAK_HAS_OPTIONS 1
#define QELPAK_HAS_DOS_SWITCHES 0
#define QELPAK_HAS_REASONS 1
#define QELPAK_HAS_SETUP 1
#define QELPAK_HAS_WINDOWS_NAMES 0
#define QELPAK_HAS_UTF8 1
#define QELPAK_HAS_WIDE_COUNTS 1
#define QELPAK_HAS_SOURCE_OPERATIONS QELPAK_HAS_BLOCKS
#define QELPAK_HAS_MUSL_NOTICE 1
#define QELPAK_HAS_BIG_SIZES 1
#define QELPAK_HAS_LINKS 1
#define QELPAK_HAS_TIMES 1
#else
/* The tool and the tests: the walk with all it can do, the Linux stub's
 * texts, and no stub's main. */
#define QELPAK_HAS_OPTIONS 0
#define QELPAK_HAS_DOS_SWITCHES 0
#define QELPAK_HAS_REASONS 1
#define QELPAK_HAS_SETUP 1
#define QELPAK_HAS_WINDOWS_NAMES 1
#define QELPAK_HAS_UTF8 1
#define QELPAK_HAS_WIDE_COUNTS 1
#define QELPAK_HAS_SOURCE_OPERATIONS 1
#define QELPAK_HAS_MUSL_NOTICE 1
#define QELPAK_HAS_BIG_SIZES 1
#define QELPAK_HAS_LINKS 1
#define QELPAK_HAS_TIMES 1
#endif

/* A system's other stubs, those that decode blocks (layout.h, the
 * compressed archive), are the same walk built with one more definition,
 * the codec it links: QELPAK_DECODE_ZSTD (libzstd, the Linux stubs),
 * QELPAK_DECODE_LZMA2 (liblzma, the Linux stubs of the strongest setting)
 * or QELPAK_DECODE_DEFLATE (zlib, the Windows stub).  Without one the stub
 * stores only, as it always has.  The tool and the tests decode all. */
#if (defined(QELPAK_DECODE_ZSTD) + defined(QELPAK_DECODE_DEFLATE) + defined(QELPAK_DECODE_LZMA2)) > 1
#error "a stub decodes one codec: QELPAK_DECODE_ZSTD, QELPAK_DECODE_LZMA2 or QELPAK_DECODE_DEFLATE"
#endif
#if defined(QELPAK_DECODE_ZSTD)
#define QELPAK_DECODES_ZSTD 1
#define QELPAK_DECODES_DEFLATE 0
#define QELPAK_DECODES_LZMA2 0
#elif defined(QELPAK_DECODE_DEFLATE)
#define QELPAK_DECODES_ZSTD 0
#define QELPAK_DECODES_DEFLATE 1
#define QELPAK_DECODES_LZMA2 0
#elif defined(QELPAK_DECODE_LZMA2)
#define QELPAK_DECODES_ZSTD 0
#define QELPAK_DECODES_DEFLATE 0
#define QELPAK_DECODES_LZMA2 1
#elif defined(QELPAK_STUB_LINUX) || defined(QELPAK_STUB_WINDOWS) || defined(QELPAK_STUB_DOS)
#define QELPAK_DECODES_ZSTD 0
#define QELPAK_DECODES_DEFLATE 0
#define QELPAK_DECODES_LZMA2 0
#else
#define QELPAK_DECODES_ZSTD 1
#define QELPAK_DECODES_DEFLATE 1
#define QELPAK_DECODES_LZMA2 1
#endif
#define QELPAK_DECODES_BLOCKS (QELPAK_DECODES_ZSTD || QELPAK_DECODES_DEFLATE || QELPAK_DECODES_LZMA2)
/* The same as a feature of its own, 0 or 1. */
#if QELPAK_DECODES_ZSTD || QELPAK_DECODES_DEFLATE || QELPAK_DECODES_LZMA2
#define QELPAK_HAS_BLOCKS 1
#else
#define QELPAK_HAS_BLOCKS 0
#endif
#if QELPAK_HAS_BLOCKS && defined(QELPAK_STUB_DOS)
#error "the DOS stub decodes no blocks: its files stay stored"
#endif
/* The stub extension's mask of them (layout.h). */
#define QELPAK_DECODED_CODECS                                                                    \
    ((QELPAK_DECODES_ZSTD ? QELPAK_CODEC_BIT(QELPAK_CODEC_ZSTD) : 0u) |                          \
     (QELPAK_DECODES_DEFLATE ? QELPAK_CODEC_BIT(QELPAK_CODEC_DEFLATE) : 0u) |                    \
     (QELPAK_DECODES_LZMA2 ? QELPAK_CODEC_BIT(QELPAK_CODEC_LZMA2) : 0u))
/* The entry table's columns the build reads, and so takes as required:
 * the record offsets only where it decodes the stream they are offsets
 * in, sizes past 4 GiB, links and times only where it makes them. */
#define QELPAK_READ_COLUMNS                                                                      \
    ((QELPAK_HAS_BLOCKS ? QELPAK_COLUMNS_KNOWN_DECODING : QELPAK_COLUMNS_KNOWN) &                \
     ~(QELPAK_HAS_BIG_SIZES ? 0u : QELPAK_COLUMN_SIZE) & ~(QELPAK_HAS_LINKS ? 0u : QELPAK_COLUMN_LINK) & \
     ~(QELPAK_HAS_TIMES ? 0u : QELPAK_COLUMN_TIME))
/* zstd is under BSD-3-Clause, whose second clause asks every binary copy
 * to carry its notice.  zlib's licence asks nothing of a binary; the stub
 * that carries zlib names it and its authors all the same, as every
 * codec a stub carries is named in its --version. */
#define QELPAK_HAS_ZSTD_NOTICE QELPAK_DECODES_ZSTD
#define QELPAK_HAS_ZLIB_NOTICE QELPAK_DECODES_DEFLATE
/* liblzma is in the public domain (0BSD from 5.4's later releases) and
 * asks nothing; the stub names it all the same. */
#define QELPAK_HAS_LZMA_NOTICE QELPAK_DECODES_LZMA2

/* The meaning of each:
 *  OPTIONS        the stub reads the command line of extractor/options.h
 *  DOS_SWITCHES   the stub takes "/?" and "/L" alone (neither: it only
 *                 extracts, whatever follows its name)
 *  REASONS        a failure the host reported is followed by its words
 *  SETUP          the setup program runs: the walk keeps its name, --help
 *                 tells of it
 *  WINDOWS_NAMES  names Windows refuses or reads as others are judged
 *                 (QELPAK_RULES_WINDOWS of format/names.h)
 *  UTF8           names are shown as UTF-8 (else byte by byte)
 *  WIDE_COUNTS    counts and totals are printed with 64 bits (else long)
 *  SOURCE_OPERATIONS  the archive is read through a struct of operations
 *                 (format/byte_source.h; else through the stub's C stream
 *                 itself, each read a direct call of the C library):
 *                 every build that decodes blocks
 *  BIG_SIZES      contents past 4 GiB (layout.h, Content_Size), the size
 *                 column read
 *  LINKS          symbolic and hard links made (the link column read)
 *  TIMES          the entry table's time column is read, its directory
 *                 section checked, and each file closed with its time
 *                 (else the column is skipped, as by a reader that does
 *                 not know it, and the section never looked at)
 *  MUSL_NOTICE    --version tells musl's licence: the stub carries musl
 *                 (the Windows stub calls msvcrt.dll, part of Windows)
 *  DECODES_ZSTD, DECODES_DEFLATE, DECODES_LZMA2  the walk reads the blocks of that codec
 *                 (its stub's record extension says so, QELPAK_EXTENSION_CODECS_AT)
 *  DECODES_BLOCKS, BLOCKS  either: compressed archives are read, the
 *                 block index and the blocks (format/block_source.h), and
 *                 the entry table's record offsets
 *  ZSTD_NOTICE    --version tells zstd's licence: the stub carries libzstd
 *  ZLIB_NOTICE    --version names zlib and its licence: the stub carries
 *                 zlib's inflate
 *  LZMA_NOTICE    --version tells liblzma's licence: the stub carries liblzma */

/* `yes` where `feature` (one of the above) is 1, else `no`: a choice
 * inside an initializer, such as a text put together from pieces. */
#define QELPAK_IF(feature, yes, no) QELPAK_IF_EXPANDED(feature, yes, no)
#define QELPAK_IF_EXPANDED(feature, yes, no) QELPAK_IF_##feature(yes, no)
#define QELPAK_IF_0(yes, no) no
#define QELPAK_IF_1(yes, no) yes

#endif
