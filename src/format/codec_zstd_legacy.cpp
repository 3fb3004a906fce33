/* The stubs that decode zstd take only frames of format v1 (codec_zstd.cpp
 * checks the magic before libzstd sees a block), but Debian's libzstd is
 * built to decode the legacy formats v0.5 to v0.7 too, and its decoder
 * calls into them wherever a frame's magic is one of theirs: linked, they
 * would add some 80 KB of code that no block may ever reach.  Defined
 * here, ahead of the library, the calls fail as a build without legacy
 * support fails them, and the linker takes none of the legacy decoders
 * from the archive. */
#include <stddef.h>

namespace {

/* What libzstd returns for a frame it does not know: -ZSTD_error_prefix_unknown. */
const size_t prefix_unknown = (size_t)-10;
const unsigned long long content_size_error = 0ULL - 2;

}  // namespace

#define QELPAK_NO_LEGACY_FORMAT(v)                                                                \
    extern "C" void *ZSTD##v##_createDCtx(void) { return 0; }                                      \
    extern "C" size_t ZSTD##v##_freeDCtx(void *) { return 0; }                                     \
    extern "C" size_t ZSTD##v##_getFrameParams(void *, const void *, size_t) { return prefix_unknown; } \
    extern "C" size_t ZSTD##v##_decompress_usingDict(void *, void *, size_t, const void *, size_t,  \
                                                      const void *, size_t)                        \
    {                                                                                              \
        return prefix_unknown;                                                                     \
    }                                                                                              \
    extern "C" void ZSTD##v##_findFrameSizeInfoLegacy(const void *, size_t, size_t *size,          \
                                                       unsigned long long *bound)                  \
    {                                                                                              \
        *size = prefix_unknown;                                                                    \
        *bound = content_size_error;                                                               \
    }                                                                                              \
    extern "C" void *ZBUFF##v##_createDCtx(void) { return 0; }                                     \
    extern "C" size_t ZBUFF##v##_freeDCtx(void *) { return 0; }                                    \
    extern "C" size_t ZBUFF##v##_decompressInitDictionary(void *, const void *, size_t)            \
    {                                                                                              \
        return prefix_unknown;                                                                     \
    }                                                                                              \
    extern "C" size_t ZBUFF##v##_decompressContinue(void *, void *, size_t *, const void *, size_t *) \
    {                                                                                              \
        return prefix_unknown;                                                                     \
    }

QELPAK_NO_LEGACY_FORMAT(v05)
QELPAK_NO_LEGACY_FORMAT(v06)
QELPAK_NO_LEGACY_FORMAT(v07)
