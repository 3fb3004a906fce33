// What the format module knows about DOS: which names DOS keeps as they
// are, and the MZ header that makes DOS load the stub's image alone.
#include "format/dos_names.hpp"
#include "format/sfx_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelpak::format {
namespace {

struct NameCase {
    std::string name;
    const char *problem;  // a part of the reason, or nullptr for a valid name
};

TEST(DosNames, EightDotThree)
{
    const std::vector<NameCase> cases = {
        {"A", nullptr},
        {"README.TXT", nullptr},
        {"readme.txt", nullptr},  // case is DOS's to fold
        {"12345678.123", nullptr},
        {"NOEXT", nullptr},
        {"!#$%&'().-@^", nullptr},
        {"_", nullptr},
        {"`{}~", nullptr},
        {"CONFIG.SYS", nullptr},  // not a device: only the base name counts
        {"COM10", nullptr},
        {"", "an empty name"},
        {".", "no file name"},
        {"..", "no file name"},
        {".PROFILE", "nothing before the dot"},
        {"README.", "an empty extension"},
        {"123456789", "more than 8 characters"},
        {"A.TEXT", "an extension of more than 3"},
        {"A.B.C", "more than one dot"},
        {"TWO WORDS", "a space"},
        {"A+B", "the character '+'"},
        {"A,B", "the character ','"},
        {"A[1]", "the character '['"},
        {"A\tB", "a control character"},
        {"CAF\xc9", "a byte above 127"},
        {"CON", "'CON' is a DOS device"},
        {"con.txt", "'CON' is a DOS device"},
        {"Nul", "'NUL' is a DOS device"},
        {"AUX.C", "'AUX' is a DOS device"},
        {"LPT1", "'LPT1' is a DOS device"},
        {"COM9.LOG", "'COM9' is a DOS device"},
        {"CLOCK$", "'CLOCK$' is a DOS device"},
    };
    for (const NameCase &c : cases) {
        const auto problem = dos_name_problem(c.name);
        if (!c.problem) {
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
        } else {
            ASSERT_TRUE(problem) << c.name << " passed";
            EXPECT_NE(problem->find(c.problem), std::string::npos) << c.name << ": " << *problem;
        }
    }
}

TEST(DosNames, PathsAreCheckedComponentByComponent)
{
    EXPECT_FALSE(dos_path_problem("APP\\SUB\\README.TXT"));
    EXPECT_FALSE(dos_path_problem("app/readme.txt"));
    EXPECT_EQ(dos_path_problem("APP\\LONGNAME.TEXT"),
              "'LONGNAME.TEXT': an extension of more than 3 characters");
    EXPECT_EQ(dos_path_problem("DIRECTORY\\A"), "'DIRECTORY': more than 8 characters before the "
                                                "extension");
    EXPECT_EQ(dos_path_problem("APP\\"), "'': an empty name");
    EXPECT_EQ(dos_upper_case("Mixed\\case.Txt\xe9"), "MIXED\\CASE.TXT\xe9");
}

// The name DOS creates for a longer one: what two names that meet on DOS
// have in common.
TEST(DosNames, ShortNamesAreCutTo8Dot3)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"README.TXT", "README.TXT"},
        {"readme.txt", "README.TXT"},
        {"LONGFILENAME.TXT", "LONGFILE.TXT"},
        {"longfilexx.txt", "LONGFILE.TXT"},
        {"notes.text", "NOTES.TEX"},
        {"x.tar.gz", "X.TAR"},
        {"NOEXTENSION", "NOEXTENS"},
        {"A.", "A"},
        {"", ""},
    };
    for (const auto &[name, kept] : cases)
        EXPECT_EQ(dos_short_name(name), kept) << name;
}

TEST(DosExecutable, HeaderMakesDosLoadTheImageAlone)
{
    for (std::size_t size : {1u, 480u, 481u, 4384u, 30000u}) {
        const std::string image(size, '\x90');
        const std::string exe = dos_executable(image);
        ASSERT_EQ(exe.size(), 32 + size);
        EXPECT_EQ(exe.substr(32), image);
        const std::span<const char> bytes(exe.data(), exe.size());
        auto field = [&](std::size_t at) { return read_little_endian(bytes, at, 2); };
        EXPECT_EQ(exe.substr(0, 2), "MZ");
        EXPECT_EQ(stub_kind(bytes), StubKind::dos_mz);
        // The loader's extent is the file's: the archive behind it stays on disk.
        EXPECT_EQ(image_size(bytes), exe.size()) << size;
        EXPECT_EQ(field(6), 0u) << "relocations";
        EXPECT_EQ(field(8), 2u) << "header paragraphs";
        // PSP, image and the extra memory fill the 64 KiB segment.
        const std::uint64_t loaded = (size + 15) / 16 * 16;
        EXPECT_GE(0x100 + loaded + field(10) * 16, 0x10000u) << size;
        EXPECT_LT(0x100 + loaded + field(10) * 16, 0x10000u + 16 + 16) << size;
        EXPECT_EQ(field(12), field(10)) << "no more memory than it needs";
        EXPECT_EQ(field(0x14), 0u) << "IP";
        EXPECT_EQ(field(0x16), 0u) << "CS";
    }
    EXPECT_THROW(dos_executable(std::string(0xFF00, '\0')), FormatError);
}

}  // namespace
}  // namespace qelpak::format
