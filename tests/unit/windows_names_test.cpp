// What Windows refuses or changes in a name, and how it compares names: the
// builder's reasons must cover exactly what the shared rules refuse.
#include "format/archive.hpp"
#include "format/names.h"
#include "format/windows_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace fmt = qelpak::format;

TEST(WindowsNames, ReasonsForWhatWindowsRefuses)
{
    struct Case {
        std::string component;
        std::optional<std::string> says;  // a part of the reason; nullopt: fine
    };
    const std::vector<Case> cases = {
        {"readme.txt", std::nullopt},
        {"LongFileName.Text", std::nullopt},  // no 8.3 on Windows
        {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", std::nullopt},  // "été 日本"
        {".hidden", std::nullopt},
        {"CONSOLE", std::nullopt},  // a device only as the whole base
        {"COM0", "'COM0' is a device name"},
        {"Lpt0.txt", "'Lpt0' is a device name"},
        {"COM10", std::nullopt},
        {"a:b", "the character ':', which Windows reserves (it would name an alternate data stream)"},
        {"what?", "the character '?'"},
        {"x<y", "the character '<'"},
        {"pipe|", "the character '|'"},
        {"\"q\"", "the character '\"'"},
        {"star*", "the character '*'"},
        {"a.", "ends in a dot, which Windows drops"},
        {"a ", "ends in a space"},
        {"CON", "'CON' is a device name"},
        {"aux.c", "'aux' is a device name"},
        {"COM1", "'COM1' is a device name"},
        {"lpt9.txt", "'lpt9' is a device name"},
        {"CONIN$", "'CONIN$' is a device name"},
        {"conout$.log", "'conout$' is a device name"},
        {"COM\xC2\xB9", "is a device name"},  // COM with a superscript one
        {"\xFF" "name", "not valid UTF-8"},
        {"\xC0\xAF", "not valid UTF-8"},      // an overlong '/'
        {"\xED\xA0\x80", "not valid UTF-8"},  // a surrogate
        {std::string(255, 'a'), std::nullopt},
        {std::string(256, 'a'), "256 UTF-16 units, over NTFS's limit of 255"},
        // Two bytes a character, one UTF-16 unit: 200 characters fit.
        {[] { std::string s; for (int k = 0; k < 200; ++k) s += "\xC3\xA9"; return s; }(), std::nullopt},
        // Four bytes a character, two units: 128 characters are 256 units.
        {[] { std::string s; for (int k = 0; k < 128; ++k) s += "\xF0\x9F\x98\x80"; return s; }(),
         "256 UTF-16 units"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.component.substr(0, 20));
        const auto why = fmt::windows_name_problem(c.component);
        ASSERT_EQ(why.has_value(), c.says.has_value()) << why.value_or("");
        if (why) {
            EXPECT_NE(why->find(*c.says), std::string::npos) << *why;
        }
        // Below NTFS's length limit, a reason is given exactly where the
        // shared rules refuse the component.
        if (c.component.size() <= 255) {
            const auto length = static_cast<unsigned>(c.component.size());
            const bool refused = Is_Dos_Device_Name(c.component.data(), length) ||
                                 Is_Windows_Unsafe_Component(c.component.data(), length);
            EXPECT_EQ(refused, why.has_value());
        }
    }
}

TEST(WindowsNames, FoldingIgnoresCaseAsWindowsDoes)
{
    const std::vector<std::pair<std::string, std::string>> same = {
        {"A.txt", "a.TXT"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},                // été, ÉTÉ
        {"\xC3\xBF", "\xC5\xB8"},                                // ÿ, Ÿ
        {"\xC5\x82\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\x93" "D\xC5\xB9"},  // łódź, ŁÓDŹ
        {"\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},                // ας, ΑΣ
        {"\xD0\xB4\xD1\x91", "\xD0\x94\xD0\x81"},                // дё, ДЁ
    };
    for (const auto &[a, b] : same)
        EXPECT_EQ(fmt::windows_fold(a), fmt::windows_fold(b)) << a << " " << b;
    const std::vector<std::pair<std::string, std::string>> different = {
        {"a", "b"},
        {"LongFileName.txt", "LONGFILE.TXT"},  // Windows keeps long names whole
        {"\xC3\xB7", "\xC3\x97"},              // ÷ and × are no letters
    };
    for (const auto &[a, b] : different)
        EXPECT_NE(fmt::windows_fold(a), fmt::windows_fold(b)) << a << " " << b;
    EXPECT_EQ(fmt::windows_fold("\xFF" "a"), "\xFF" "A") << "a stray byte stays as it is";
}

// The fold the Windows stub's --check uses, a character at a time in place:
// each range's edges, the letters next to them that have no capital, and
// what is no well-formed character.  Every fold keeps the byte count.
TEST(WindowsNames, CharacterFoldKeepsLengthAndMatchesTheRanges)
{
    struct Case {
        const char *label;
        std::string in;
        std::string folded;
        unsigned length;  // what Windows_Fold_Character says it looked at
    };
    const std::vector<Case> cases = {
        {"ascii", "z", "Z", 1},
        {"ascii capital", "Z", "Z", 1},
        {"separator", "\\", "\\", 1},
        {"agrave", "\xC3\xA0", "\xC3\x80", 2},
        {"thorn", "\xC3\xBE", "\xC3\x9E", 2},
        {"division sign", "\xC3\xB7", "\xC3\xB7", 2},
        {"sharp s has no capital", "\xC3\x9F", "\xC3\x9F", 2},
        {"y diaeresis to U+0178", "\xC3\xBF", "\xC5\xB8", 2},
        {"a macron", "\xC4\x81", "\xC4\x80", 2},
        {"dotless i", "\xC4\xB1", "\xC4\xB1", 2},
        {"kra", "\xC4\xB8", "\xC4\xB8", 2},
        {"l caron, odd capitals", "\xC4\xBE", "\xC4\xBD", 2},
        {"n apostrophe", "\xC5\x89", "\xC5\x89", 2},
        {"z caron", "\xC5\xBE", "\xC5\xBD", 2},
        {"long s", "\xC5\xBF", "\xC5\xBF", 2},
        {"alpha", "\xCE\xB1", "\xCE\x91", 2},
        {"final sigma", "\xCF\x82", "\xCE\xA3", 2},
        {"upsilon diaeresis", "\xCF\x8B", "\xCE\xAB", 2},
        {"cyrillic a", "\xD0\xB0", "\xD0\x90", 2},
        {"cyrillic ya", "\xD1\x8F", "\xD0\xAF", 2},
        {"cyrillic ie grave", "\xD1\x90", "\xD0\x80", 2},
        {"cyrillic dzhe", "\xD1\x9F", "\xD0\x8F", 2},
        {"beyond the ranges", "\xE6\x97\xA5", "\xE6\x97\xA5", 3},
        {"stray continuation byte", "\xA9", "\xA9", 1},
        {"overlong slash", "\xC0\xAF", "\xC0\xAF", 1},
        {"cut short", std::string("\xC3"), "\xC3", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = c.in;
        EXPECT_EQ(Windows_Fold_Character(text.data(), static_cast<unsigned>(text.size())), c.length);
        EXPECT_EQ(text.substr(0, c.length), c.folded.substr(0, c.length));
        EXPECT_EQ(fmt::windows_fold(c.in), c.folded);
    }
    // Only the bytes that are there are read: a two-byte lead with one
    // byte left is a stray byte, whatever follows it in memory.
    std::string cut = "\xC3\xA9";
    EXPECT_EQ(Windows_Fold_Character(cut.data(), 1), 1u);
    EXPECT_EQ(cut, "\xC3\xA9");
}

// A scan for Windows says which rule a stored name breaks.
TEST(WindowsNames, ScanProblemsNameTheRule)
{
    struct Case {
        std::string directory;
        std::string name;
        std::optional<std::string> says;
    };
    const std::vector<Case> cases = {
        {"app", "app\\ok.txt", std::nullopt},
        {"app", "APP\\ok.txt", std::nullopt},  // the directory's part ignores case
        {"app", "app\\a:b", "unsafe path: 'a:b': the character ':'"},
        {"app", "app\\sub.\\x", "unsafe path: 'sub.': it ends in a dot"},
        {"app", "app\\nul.txt", "unsafe path: 'nul.txt': 'nul' is a device name"},
        {"app", "app\\CONIN$", "'CONIN$' is a device name"},
        {"app", "other\\x", "not inside the directory 'app'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto why = fmt::entry_name_problem(c.directory, c.name, 0, QELPAK_RULES_WINDOWS_HOST);
        ASSERT_EQ(why.has_value(), c.says.has_value()) << why.value_or("");
        if (why) {
            EXPECT_NE(why->find(*c.says), std::string::npos) << *why;
        }
    }
    EXPECT_NE(fmt::directory_name_problem("con", 0, QELPAK_RULES_WINDOWS_HOST)
                  .value_or("")
                  .find("'con' is a device name"),
              std::string::npos);
    EXPECT_EQ(fmt::entry_name_problem("app", "app\\a:b", 0, 0), std::nullopt) << "Linux takes it";
}

}  // namespace
