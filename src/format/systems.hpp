// The systems qelpak makes self-extracting files for, one row each: every
// fact that differs from one system to the next is written here, and the
// tool, the readers and the build programs look it up.  The build's list
// of stubs (CMakeLists.txt), each stub's size limit in its build file and
// the bash completion's --target words are checked against this table by
// tests/unit/systems_table_test.cpp.
#pragma once

#include "layout.h"
#include "names.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qelpak::format {

// The systems a self-extracting file can be for, told by the executable
// header at its front (sfx_file.hpp, read_executable): a row of `systems`
// each, and `other` for an ELF or PE for another machine, or a PE whose
// header is cut short: a program, but not for a system qelpak makes files
// for.  `unknown`: no executable header.
enum class StubKind { linux_elf, linux_arm64, linux_i386, linux_armhf, dos_mz, windows_pe, other, unknown };

// The executable header a system's loader reads.
enum class Header { elf, mz, pe };

// The ELF flags a row also asks for, beyond class and machine.
enum class ElfAbi {
    any,
    // 32-bit ARM: EABI version 5 with the hard-float calling convention
    // (floating-point arguments in VFP registers), which the armhf stub
    // and its musl are built for.
    arm_hard_float_eabi5,
};

// What the stub does with the setup program a file names (create --run).
enum class Setup {
    runs,     // the Linux stubs: run after "Done", from the extracted file
    refuses,  // the Windows stub: extracts nothing unless run with --noexec
    ignores,  // the DOS stub
};

// The codecs a compressed archive's blocks can be in (layout.h), one row
// each: the word the digest list, the build's list of stubs and info's
// JSON use, and the library that decodes it.
struct Codec {
    std::uint32_t number;  // QELPAK_CODEC_*, the index's codec field
    std::string_view word;
    std::string_view library;
};

inline constexpr Codec codecs[] = {
    {QELPAK_CODEC_ZSTD, "zstd", "libzstd"},
    {QELPAK_CODEC_DEFLATE, "deflate", "zlib"},
    {QELPAK_CODEC_LZMA2, "lzma2", "liblzma"},
};

// The row of codec `number`, or of the word `word`; null for none.
const Codec *codec_of(std::uint32_t number);
const Codec *codec_named(std::string_view word);
// The words of a mask of QELPAK_CODEC_BIT, with spaces between, in bit
// order: "zstd"; "" for none.  A bit no row has shows as its
// number ("codec 9").
std::string codec_words(std::uint32_t mask);

// A stub that decodes blocks: the codec it decodes (QELPAK_CODEC_*), its
// size limit, and what a build without it installs.
struct DecodingStub {
    std::uint32_t codec = 0;
    std::uint64_t size_limit = 0;
    std::string_view missing = "";
};

struct System {
    StubKind kind;
    // --target, the digest list, the build's list of stubs and info's
    // JSON: "linux-arm64".
    std::string_view word;
    // What --target's help adds after the word: " (x86-64)".
    std::string_view help_note = "";
    // info's text: "Linux arm64".
    std::string_view shown;
    // The built-in stub in messages ("the arm64 Linux stub"): "arm64 Linux".
    std::string_view stub_shown;

    // How its header is told (read_executable): ELF of the class `wide`
    // tells (64-bit) with `machine` and `abi`; a PE with `machine`, PE32+
    // where `wide`; an MZ with no PE behind it.
    Header header;
    bool wide = false;
    std::uint16_t machine = 0;
    ElfAbi abi = ElfAbi::any;
    // SfxFile::system for such a header: "Linux arm64 (ELF)".
    std::string_view header_text;

    // QELPAK_RULES_* of names.h: how the host compares and opens names.
    unsigned name_rules = 0;
    // The stub moves content in the kernel, which runs fastest from a
    // page-aligned source: create and attach align large contents.
    bool kernel_copy;
    Setup setup;

    // The most bytes its stub may take; the link fails past it.
    std::uint64_t size_limit;
    // Why a build can lack its stub, and what to install then.
    std::string_view missing;

    // Its other stubs, those that decode blocks, in the build's order: the
    // first decodes the codec create uses by default (codec 0 in all: the
    // system has the store-only stub alone).  All are built from the one
    // walk; the store-only stub stays as it was.
    std::array<DecodingStub, 2> decoding{};

    // The codec of its first decoding stub; 0 for none.
    constexpr std::uint32_t codec() const { return decoding[0].codec; }
    // Its stub that decodes `codec`; null for none.
    constexpr const DecodingStub *decoding_stub(std::uint32_t codec) const
    {
        for (const DecodingStub &stub : decoding)
            if (codec != 0 && stub.codec == codec)
                return &stub;
        return nullptr;
    }
};

inline constexpr System systems[] = {
    {
        .kind = StubKind::linux_elf,
        .word = "linux",
        .help_note = " (default, x86-64)",
        .shown = "Linux",
        .stub_shown = "Linux",
        .header = Header::elf,
        .wide = true,
        .machine = 62,
        .header_text = "Linux x86-64 (ELF)",
        .kernel_copy = true,
        .setup = Setup::runs,
        .size_limit = 53248,
        .missing = "it is always built",
        .decoding = {{
            {QELPAK_CODEC_ZSTD, 327680,
             "it is linked with zstd's static library: apt-get install libzstd-dev, then build "
             "qelpak again"},
            {QELPAK_CODEC_LZMA2, 196608,
             "it is linked with liblzma's static library: apt-get install liblzma-dev, then build qelpak again"},
        }},
    },
    {
        .kind = StubKind::dos_mz,
        .word = "dos",
        .shown = "DOS",
        .stub_shown = "DOS",
        .header = Header::mz,
        .header_text = "DOS (MZ)",
        .name_rules = QELPAK_RULES_DOS_HOST,
        .kernel_copy = false,
        .setup = Setup::ignores,
        .size_limit = 12288,
        .missing = "its compiler could not target DOS",
    },
    {
        .kind = StubKind::windows_pe,
        .word = "windows",
        .help_note = " (x86-64)",
        .shown = "Windows",
        .stub_shown = "Windows",
        .header = Header::pe,
        .wide = true,
        .machine = 0x8664,
        .header_text = "Windows x86-64 (PE32+)",
        .name_rules = QELPAK_RULES_WINDOWS_HOST,
        .kernel_copy = false,
        .setup = Setup::refuses,
        .size_limit = 49152,
        .missing = "it is built with the MinGW-w64 cross compiler: apt-get install "
                   "g++-mingw-w64-x86-64, then build qelpak again",
        .decoding = {{
            {QELPAK_CODEC_DEFLATE, 131072,
             "it is linked with zlib for MinGW-w64: apt-get install "
             "libz-mingw-w64-dev, then build qelpak again"},
        }},
    },
    {
        .kind = StubKind::linux_arm64,
        .word = "linux-arm64",
        .shown = "Linux arm64",
        .stub_shown = "arm64 Linux",
        .header = Header::elf,
        .wide = true,
        .machine = 183,
        .header_text = "Linux arm64 (ELF)",
        .kernel_copy = true,
        .setup = Setup::runs,
        .size_limit = 53248,
        .missing = "it is built with the aarch64 cross compiler and musl: apt-get install "
                   "gcc-aarch64-linux-gnu musl-dev:arm64, then build qelpak again",
        .decoding = {{
            {QELPAK_CODEC_ZSTD, 327680,
             "it is linked with zstd's static library for arm64: apt-get install "
             "libzstd-dev:arm64, then build qelpak again"},
            {QELPAK_CODEC_LZMA2, 196608,
             "it is linked with liblzma's static library for arm64: apt-get install liblzma-dev:arm64, then build "
             "qelpak again"},
        }},
    },
    {
        .kind = StubKind::linux_i386,
        .word = "linux-i386",
        .shown = "Linux i386",
        .stub_shown = "i386 Linux",
        .header = Header::elf,
        .wide = false,
        .machine = 3,
        .header_text = "Linux i386 (ELF32)",
        .kernel_copy = true,
        .setup = Setup::runs,
        .size_limit = 53248,
        .missing = "it is built with the i686 cross compiler and musl: apt-get install "
                   "gcc-i686-linux-gnu musl-dev:i386, then build qelpak again",
        .decoding = {{
            {QELPAK_CODEC_ZSTD, 327680,
             "it is linked with zstd's static library for i386: apt-get install "
             "libzstd-dev:i386, then build qelpak again"},
            {QELPAK_CODEC_LZMA2, 196608,
             "it is linked with liblzma's static library for i386: apt-get install liblzma-dev:i386, then build "
             "qelpak again"},
        }},
    },
    {
        .kind = StubKind::linux_armhf,
        .word = "linux-armhf",
        .shown = "Linux armhf",
        .stub_shown = "armhf Linux",
        .header = Header::elf,
        .wide = false,
        .machine = 40,
        .abi = ElfAbi::arm_hard_float_eabi5,
        .header_text = "Linux armhf (ELF32)",
        .kernel_copy = true,
        .setup = Setup::runs,
        .size_limit = 53248,
        .missing = "it is built with the armhf cross compiler and musl: apt-get install "
                   "gcc-arm-linux-gnueabihf musl-dev:armhf, then build qelpak again",
        .decoding = {{
            {QELPAK_CODEC_ZSTD, 327680,
             "it is linked with zstd's static library for armhf: apt-get install "
             "libzstd-dev:armhf, then build qelpak again"},
            {QELPAK_CODEC_LZMA2, 196608,
             "it is linked with liblzma's static library for armhf: apt-get install liblzma-dev:armhf, then build "
             "qelpak again"},
        }},
    },
};

// The row of `kind`; null for other and unknown.
const System *system_of(StubKind kind);

// "Linux", "Linux arm64", "DOS", ..., and "another system", "unknown".
std::string_view to_string(StubKind kind);
// The row's word: "linux", "dos", "linux-arm64"; "linux" for other and
// unknown.
std::string_view target_name(StubKind target);
// The target `name` (in lower case) names; nullopt for none.
std::optional<StubKind> target_named(std::string_view name);
// Their names for a message: "linux, dos, ..., linux-i386 or linux-armhf".
std::string target_names();
// --target's help: "linux (default, x86-64), dos, windows (x86-64), ...".
std::string target_help();

}  // namespace qelpak::format
