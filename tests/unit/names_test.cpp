// The rules on stored names: which directory records make one new
// directory, and which entries lie inside it.  '\' and '/' both separate.
#include "format/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Name_Case {
    const char *name;
    bool unsafe;
};

void PrintTo(const Name_Case &c, std::ostream *os)
{
    *os << '"' << c.name << "\" " << (c.unsafe ? "unsafe" : "safe");
}

class Unsafe_Path : public testing::TestWithParam<Name_Case> {};

TEST_P(Unsafe_Path, Classifies)
{
    EXPECT_EQ(Is_Unsafe_Path(GetParam().name) != 0, GetParam().unsafe);
}

INSTANTIATE_TEST_SUITE_P(
    Absolute, Unsafe_Path,
    testing::Values(Name_Case{"/", true}, Name_Case{"/abs", true}, Name_Case{"\\abs", true},
                    Name_Case{"\\\\server\\share", true}, Name_Case{"//x", true}));

INSTANTIATE_TEST_SUITE_P(
    Drive, Unsafe_Path,
    testing::Values(Name_Case{"C:x", true}, Name_Case{"c:", true}, Name_Case{"Z:\\x", true},
                    // Only a letter before a leading colon makes a drive.
                    Name_Case{"1:x", false}, Name_Case{":x", false}, Name_Case{"ab:c", false},
                    Name_Case{"dir\\C:x", false}));

// A component of dots and spaces only, in any order, is unsafe wherever it
// stands: DOS drops the spaces, and takes ".." and "..." for parents.
INSTANTIATE_TEST_SUITE_P(
    Dots, Unsafe_Path,
    testing::Values(Name_Case{"..", true}, Name_Case{"../x", true}, Name_Case{"..\\x", true},
                    Name_Case{"a/..", true}, Name_Case{"a\\..\\b", true},
                    Name_Case{"a/..\\b", true}, Name_Case{"a//..//b", true}, Name_Case{".", true},
                    Name_Case{"./a", true}, Name_Case{"a\\.\\b", true}, Name_Case{"...", true},
                    Name_Case{"a\\....\\b", true}, Name_Case{".. ", true},
                    Name_Case{"a\\.  \\b", true}, Name_Case{"D\\...\\X", true},
                    Name_Case{"APP\\ ..\\ ..\\AUTOEXEC.BAT", true}, Name_Case{"a\\. .\\b", true},
                    Name_Case{"a\\.. .\\b", true}, Name_Case{"a\\ .", true},
                    Name_Case{"  .  ", true}, Name_Case{" . . ", true}));

// Control bytes would move the cursor or erase lines when printed.
INSTANTIATE_TEST_SUITE_P(
    Control, Unsafe_Path,
    testing::Values(Name_Case{"a\x1b[1A", true}, Name_Case{"a\nb", true}, Name_Case{"a\rb", true},
                    Name_Case{"\x01", true}, Name_Case{"a\x1f", true}, Name_Case{"a\x7f", true},
                    Name_Case{"caf\xc3\xa9", false}, Name_Case{"\x80\xff", false}));

INSTANTIATE_TEST_SUITE_P(
    Plain, Unsafe_Path,
    testing::Values(Name_Case{"", false}, Name_Case{"a", false}, Name_Case{"a..b", false},
                    Name_Case{"..a", false}, Name_Case{"a..", false}, Name_Case{" a.", false},
                    Name_Case{".a.", false}, Name_Case{"dir\\sub\\file.txt", false},
                    Name_Case{"a b", false}, Name_Case{" ", false}, Name_Case{"a\\  \\b", false}));

struct Entry_Case {
    const char *directory;
    const char *name;
    unsigned rules;
    bool unsafe;
};

void PrintTo(const Entry_Case &c, std::ostream *os)
{
    *os << '"' << c.name << "\" in \"" << c.directory << "\" (rules " << c.rules << ") "
        << (c.unsafe ? "unsafe" : "safe");
}

class Entry_Name : public testing::TestWithParam<Entry_Case> {};

TEST_P(Entry_Name, Classifies)
{
    const Entry_Case &c = GetParam();
    EXPECT_EQ(Is_Unsafe_Entry_Name(c.directory, c.name, c.rules) != 0, c.unsafe);
}

constexpr unsigned dos = QELPAK_RULES_DOS_HOST;

INSTANTIATE_TEST_SUITE_P(
    Inside, Entry_Name,
    testing::Values(Entry_Case{"setup", "setup\\a.txt", 0, false},
                    Entry_Case{"setup", "setup/a.txt", 0, false},
                    Entry_Case{"setup", "setup\\sub\\a.txt", 0, false},
                    Entry_Case{"setup", "setup\\.bashrc", 0, false},
                    Entry_Case{"SETUP", "setup\\A.TXT", dos, false},
                    // An empty name is left to the host, where it fails.
                    Entry_Case{"setup", "", 0, false}));

INSTANTIATE_TEST_SUITE_P(
    Outside, Entry_Name,
    testing::Values(Entry_Case{"setup", ".bashrc", 0, true},
                    Entry_Case{"setup", "OTHER\\OLD.TXT", 0, true},
                    Entry_Case{"setup", "etc\\passwd", 0, true},
                    Entry_Case{"setup", "setup", 0, true},
                    Entry_Case{"setup", "setup\\", 0, true},
                    Entry_Case{"setup", "setup\\\\a", 0, true},
                    Entry_Case{"setup", "setup\\a\\", 0, true},
                    Entry_Case{"setup", "setupx\\a", 0, true},
                    Entry_Case{"setup", "set\\a", 0, true},
                    Entry_Case{"SETUP", "setup\\a", 0, true},
                    Entry_Case{"setup", "setup\\..\\x", 0, true},
                    Entry_Case{"setup", "setup\\...", 0, true},
                    Entry_Case{"setup", "setup\\a\x1b[M", 0, true},
                    Entry_Case{"setup", "/setup\\a", 0, true}));

// On DOS a device name opens the device in any directory, with or without
// an extension.
INSTANTIATE_TEST_SUITE_P(
    Devices, Entry_Name,
    testing::Values(Entry_Case{"X", "X\\CON", dos, true}, Entry_Case{"X", "X\\nul.txt", dos, true},
                    Entry_Case{"X", "X\\COM1\\A", dos, true},
                    Entry_Case{"X", "X\\LPT9.DOC", dos, true},
                    Entry_Case{"X", "X\\CLOCK$", dos, true}, Entry_Case{"X", "X\\CON ", dos, true},
                    Entry_Case{"X", "X\\CONSOLE", dos, false},
                    Entry_Case{"X", "X\\COM10", dos, false}, Entry_Case{"X", "X\\CON", 0, false},
                    Entry_Case{"X", "X\\COM0", dos, false}));

// DOS reads some names as others: it drops every space (DOSBox made
// "APP\\A B" as APP\\AB, "AB " as AB, " A" as A), refuses or cuts at a
// second dot, and takes :|"<>+,;=[] for separators and redirections and
// *? for wildcards.  Case and 8.3 truncation (".PROFILE" is made as .PRO,
// "A." as A) stay warnings, which `verify` and `create` give.
INSTANTIATE_TEST_SUITE_P(
    DosNames, Entry_Name,
    testing::Values(Entry_Case{"X", "X\\A B", dos, true}, Entry_Case{"X", "X\\AB ", dos, true},
                    Entry_Case{"X", "X\\ A", dos, true}, Entry_Case{"X", "X\\A .TXT", dos, true},
                    Entry_Case{"X", "X\\A B\\C", dos, true}, Entry_Case{"X", "X\\A.B.C", dos, true},
                    Entry_Case{"X", "X\\.A.B", dos, true}, Entry_Case{"X", "X\\A:B", dos, true},
                    Entry_Case{"X", "X\\A|B", dos, true}, Entry_Case{"X", "X\\A\"B", dos, true},
                    Entry_Case{"X", "X\\A<B", dos, true}, Entry_Case{"X", "X\\A>B", dos, true},
                    Entry_Case{"X", "X\\A+B", dos, true}, Entry_Case{"X", "X\\A,B", dos, true},
                    Entry_Case{"X", "X\\A;B", dos, true}, Entry_Case{"X", "X\\A=B", dos, true},
                    Entry_Case{"X", "X\\A[B", dos, true}, Entry_Case{"X", "X\\A]B", dos, true},
                    Entry_Case{"X", "X\\A*B", dos, true}, Entry_Case{"X", "X\\A?B", dos, true},
                    Entry_Case{"X", "X\\.PROFILE", dos, false}, Entry_Case{"X", "X\\A.", dos, false},
                    Entry_Case{"X", "X\\LONGFILENAME.TEXT", dos, false},
                    Entry_Case{"X", "X\\A-B_C.$$$", dos, false}, Entry_Case{"X", "X\\\x80\xff", dos, false},
                    // Other hosts take them as they stand.
                    Entry_Case{"X", "X\\A B", 0, false}, Entry_Case{"X", "X\\A.B.C", 0, false},
                    Entry_Case{"X", "X\\A+B;C", QELPAK_RULES_WINDOWS_HOST, false}));

// Windows refuses or changes more: its reserved characters, a trailing dot
// or space (dropped, so "a." would be "a"), its own devices, and bytes that
// are not UTF-8.
constexpr unsigned windows = QELPAK_RULES_WINDOWS_HOST;

INSTANTIATE_TEST_SUITE_P(
    Windows, Entry_Name,
    testing::Values(Entry_Case{"X", "X\\a:b", windows, true},
                    Entry_Case{"X", "X\\file.txt:stream", windows, true},
                    Entry_Case{"X", "X\\a<b", windows, true}, Entry_Case{"X", "X\\a>b", windows, true},
                    Entry_Case{"X", "X\\a\"b", windows, true},
                    Entry_Case{"X", "X\\a|b", windows, true}, Entry_Case{"X", "X\\a?b", windows, true},
                    Entry_Case{"X", "X\\*", windows, true}, Entry_Case{"X", "X\\a.", windows, true},
                    Entry_Case{"X", "X\\a \\b", windows, true},
                    Entry_Case{"X", "X\\CONIN$", windows, true},
                    Entry_Case{"X", "X\\COM0", windows, true}, Entry_Case{"X", "X\\lpt0.txt", windows, true},
                    Entry_Case{"X", "X\\Com0 .log", windows, true}, Entry_Case{"X", "X\\COM00", windows, false},
                    Entry_Case{"X", "X\\conout$.txt", windows, true},
                    Entry_Case{"X", "X\\COM\xC2\xB9", windows, true},
                    Entry_Case{"X", "X\\lpt\xC2\xB3.log", windows, true},
                    Entry_Case{"X", "X\\aux.c", windows, true},
                    Entry_Case{"X", "X\\caf\xC3", windows, true},
                    Entry_Case{"X", "X\\caf\xC3\xA9", windows, false},
                    Entry_Case{"x", "X\\A.TXT", windows, false},
                    Entry_Case{"X", "X\\a.b.c", windows, false},
                    Entry_Case{"X", "X\\COM\xC2\xB9x", windows, false},
                    // Linux and DOS take these as they stand.
                    Entry_Case{"X", "X\\a.", dos, false}, Entry_Case{"X", "X\\a.", 0, false},
                    Entry_Case{"X", "X\\caf\xC3", 0, false}));

TEST(Valid_Utf8, TakesShortestFormsOnly)
{
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},              // U+00E9
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\x80", false},                 // a continuation byte alone
        {"\xC3", false},                 // cut short
        {"\xE2\x82", false},
        {"\xC3\x28", false},             // no continuation
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong '/'
        {"\xF0\x80\x80\xAF", false},     // overlong '/'
        {"\xED\xA0\x80", false},         // a surrogate half
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xFF", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Is_Valid_Utf8(c.text, static_cast<unsigned>(std::string(c.text).size())) != 0,
                  c.valid)
            << testing::PrintToString(std::string(c.text));
}

TEST(Directory_Name, OneNewDirectory)
{
    EXPECT_FALSE(Is_Unsafe_Directory_Name("setup", 0));
    EXPECT_FALSE(Is_Unsafe_Directory_Name("", 0)) << "left to the host, where making it fails";
    for (const char *name : {"top\\setup", "top/setup", "setup\\", ".", "..", "...", ".. ",
                             "/setup", "C:setup", ".config\\autostart", "a\nb"})
        EXPECT_TRUE(Is_Unsafe_Directory_Name(name, 0)) << name;
    EXPECT_TRUE(Is_Unsafe_Directory_Name("CON", dos));
    EXPECT_FALSE(Is_Unsafe_Directory_Name("CON", 0));
    EXPECT_TRUE(Is_Unsafe_Directory_Name("setup.", windows));
    EXPECT_TRUE(Is_Unsafe_Directory_Name("a:b", windows));
    EXPECT_FALSE(Is_Unsafe_Directory_Name("setup.", dos));
    EXPECT_TRUE(Is_Unsafe_Directory_Name(" ..", 0));
    EXPECT_TRUE(Is_Unsafe_Directory_Name("MY APP", dos));
    EXPECT_FALSE(Is_Unsafe_Directory_Name("MY APP", windows));
}

TEST(Shown_Character, ControlBytesBecomeQuestionMarks)
{
    for (int c = 1; c < 0x20; ++c)
        EXPECT_EQ(Shown_Character(static_cast<char>(c)), '?') << c;
    EXPECT_EQ(Shown_Character('\x7f'), '?');
    for (char c : {' ', 'a', '~', '\\', '\x80', '\xff'})
        EXPECT_EQ(Shown_Character(c), c);
}

// How each character of a printed name is shown: a positive length for
// bytes printed as they are, minus the length of one shown as '?'.
TEST(Shown_Sequence, ControlsAndStrayBytesAreOneQuestionMarkEach)
{
    const struct {
        const char *text;
        int shown;
    } cases[] = {
        {"a", 1},
        {"\x1b[", -1},
        {"\x7f", -1},
        {"\xC3\xA9", 2},           // U+00E9
        {"\xC2\xA0", 2},           // U+00A0, the first after C1
        {"\xE2\x82\xAC", 3},       // U+20AC
        {"\xF0\x9F\x98\x80", 4},   // U+1F600
        {"\xC2\x80", -2},          // U+0080, C1
        {"\xC2\x9B" "1A", -2},      // U+009B, CSI
        {"\xC2\x9F", -2},          // U+009F
        {"\x9B" "1A", -1},          // a raw 8-bit CSI, no UTF-8
        {"\xE9t\xE9", -1},         // Latin-1
        {"\xC3", -1},              // cut short by the zero byte
        {"\xED\xA0\x80", -1},      // a surrogate half: each byte alone
        {"\xC0\xAF", -1},          // overlong
        {"\xE2\x80\xAE", -3},      // U+202E, right-to-left override
        {"\xE2\x80\x8E", -3},      // U+200E, left-to-right mark
        {"\xE2\x81\xA6", -3},      // U+2066, left-to-right isolate
        {"\xE2\x81\xA9", -3},      // U+2069, pop directional isolate
        {"\xE2\x80\xA8", -3},      // U+2028, line separator
        {"\xD8\x9C", -2},          // U+061C, Arabic letter mark
        {"\xE2\x80\xAF", 3},       // U+202F, a narrow space, shown
        {"\xE2\x80\x8D", 3},       // U+200D, the joiner of emoji, shown
        {"\xD8\xA7", 2},           // U+0627, an Arabic letter, shown
    };
    for (const auto &c : cases)
        EXPECT_EQ(Shown_Sequence(c.text, 4), c.shown) << testing::PrintToString(std::string(c.text));
    // Only `left` bytes are there: a sequence past them is none.
    EXPECT_EQ(Shown_Sequence("\xE2\x82\xAC", 2), -1);
}

// A symbolic link's target: where following it leads, from the link's own
// directory, must stay inside the directory record's.  `link` gives the
// depth: "d\\l" lies at depth 0, "d\\lib\\l" at 1, "d\\a\\b\\l" at 2.
struct Link_Case {
    const char *link;
    std::string target;
    Name_Rule rule;
    unsigned rules = 0;
};

void PrintTo(const Link_Case &c, std::ostream *os)
{
    *os << c.link << " -> " << testing::PrintToString(c.target) << " (rules " << c.rules << ")";
}

class Link_Target : public testing::TestWithParam<Link_Case> {};

TEST_P(Link_Target, IsJudgedFromTheLinksDirectory)
{
    const Link_Case &c = GetParam();
    EXPECT_EQ(Is_Unsafe_Link_Target(c.link, c.target.c_str(), c.rules), c.rule);
}

INSTANTIATE_TEST_SUITE_P(
    Contained, Link_Target,
    testing::Values(Link_Case{"d\\l", "a", NAME_SAFE}, Link_Case{"d\\lib\\l", "../x", NAME_SAFE},
                    Link_Case{"d/lib/l", "..\\x", NAME_SAFE}, Link_Case{"d\\lib\\l", "..", NAME_SAFE},
                    Link_Case{"d\\a\\b\\l", "../../x/y", NAME_SAFE},
                    // Empty and "." components are passed over, wherever they are.
                    Link_Case{"d\\l", "./a", NAME_SAFE}, Link_Case{"d\\l", "a//b", NAME_SAFE},
                    Link_Case{"d\\l", "a/./b/", NAME_SAFE}, Link_Case{"d\\l", ".", NAME_SAFE},
                    Link_Case{"d\\lib\\l", "./../x", NAME_SAFE},
                    Link_Case{"d\\l", "a..b", NAME_SAFE}, Link_Case{"d\\l", "caf\xc3\xa9", NAME_SAFE},
                    Link_Case{"d\\l", std::string(255, 'x'), NAME_SAFE}));

INSTANTIATE_TEST_SUITE_P(
    Refused, Link_Target,
    testing::Values(Link_Case{"d\\l", "", NAME_LINK_EMPTY}, Link_Case{"d\\l", "../x", NAME_LINK_ABOVE},
                    Link_Case{"d\\l", "..", NAME_LINK_ABOVE}, Link_Case{"d\\lib\\l", "../../x", NAME_LINK_ABOVE},
                    Link_Case{"d\\lib\\l", ".././../x", NAME_LINK_ABOVE},
                    // ".." after a component could climb out through a link.
                    Link_Case{"d\\a\\b\\l", "a/../b", NAME_LINK_LATE_PARENT},
                    Link_Case{"d\\a\\b\\l", "x/..", NAME_LINK_LATE_PARENT},
                    Link_Case{"d\\l", "/etc", NAME_ABSOLUTE}, Link_Case{"d\\l", "\\etc", NAME_ABSOLUTE},
                    Link_Case{"d\\l", "C:x", NAME_DRIVE}, Link_Case{"d\\l", "a\x1b[2Jb", NAME_CONTROL},
                    Link_Case{"d\\l", "a\x7f", NAME_CONTROL}, Link_Case{"d\\l", "...", NAME_DOTS},
                    Link_Case{"d\\lib\\l", ". .", NAME_DOTS}, Link_Case{"d\\lib\\l", ".. /x", NAME_DOTS},
                    Link_Case{"d\\l", std::string(256, 'x'), NAME_LINK_TOO_LONG}));

// The host's rules judge each named component as they judge an entry's.
INSTANTIATE_TEST_SUITE_P(
    HostRules, Link_Target,
    testing::Values(Link_Case{"d\\l", "NUL", NAME_SAFE}, Link_Case{"d\\l", "x\\NUL", NAME_DOS_DEVICE,
                                                                   QELPAK_RULES_WINDOWS_HOST},
                    Link_Case{"d\\l", "com1.txt", NAME_DOS_DEVICE, QELPAK_RULES_WINDOWS_HOST},
                    Link_Case{"d\\l", "ab:c", NAME_WINDOWS, QELPAK_RULES_WINDOWS_HOST},
                    Link_Case{"d\\l", "a.", NAME_WINDOWS, QELPAK_RULES_WINDOWS_HOST},
                    Link_Case{"d\\l", "a.", NAME_SAFE},
                    Link_Case{"d\\lib\\l", "../a b", NAME_DOS_MISREAD, QELPAK_RULES_DOS_HOST}));

}  // namespace
