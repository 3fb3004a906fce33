// Read_Archive_Name: one zero-terminated name into the shared 256-byte
// buffer, with the end of the archive, over-long names and failed reads
// distinguished.
#include "extractor/extractor.h"
#include "streams.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qelpak::test::bytes;
using qelpak::test::Capture;
using qelpak::test::File_Ptr;
using qelpak::test::open_reader;

constexpr auto npos = std::string::npos;

struct Name_Case {
    const char *label;
    std::string archive;
    std::size_t fail_after;  // npos: the archive only ends
    int count;               // bytes stored, zero byte included
    const char *name;        // what str holds afterwards; null: not checked
    const char *message;
    int error;  // the failure kind
    bool eof;
};

void PrintTo(const Name_Case &c, std::ostream *os) { *os << c.label; }

// A walk whose record reader reads `archive`, and that tells its failures
// on `out`.  Set up in place: the reader points into the walk.
void read_through(Walk &walk, FILE *archive, FILE *out)
{
    static File_Source source;
    walk.out = out;
    walk.records.source = File_Source_Open(&source, archive);
    walk.records.name = str;
}

class Read_Name : public testing::TestWithParam<Name_Case> {};

TEST_P(Read_Name, StoresTheNameOrReportsWhyNot)
{
    const Name_Case &c = GetParam();
    // A plain memory stream where the archive only ends; a cookie stream
    // where a read has to fail.
    std::string data = c.archive;
    File_Ptr archive(c.fail_after == npos ? fmemopen(data.data(), data.size(), "rb")
                                          : open_reader(data, c.fail_after));
    ASSERT_TRUE(archive);
    std::memset(str, 'x', sizeof str);
    Capture out;
    Walk walk{};
    read_through(walk, archive.get(), out.file());

    const int count = Read_Archive_Name(&walk);

    EXPECT_EQ(count, c.count);
    EXPECT_EQ(walk.error.kind, c.error);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(feof(archive.get()) != 0, c.eof);
    if (c.name) {
        ASSERT_NE(std::memchr(str, 0, sizeof str), nullptr);
        EXPECT_EQ(std::string(str), c.name);
    }
}

const std::string name255(255, 'n');
const char *const name255_text = name255.c_str();

INSTANTIATE_TEST_SUITE_P(
    Cases, Read_Name,
    testing::Values(
        // The zero byte as the file's last byte: the next read finds the
        // end, this one does not.
        Name_Case{"complete_at_end", bytes("dir\0"), npos, 4, "dir", "", 0, false},
        Name_Case{"complete_with_more_behind", bytes("a\0b\0"), npos, 2, "a", "", 0, false},
        Name_Case{"empty_name", bytes("\0"), npos, 1, "", "", 0, false},
        Name_Case{"nothing_there", "", npos, 0, nullptr, "", 0, true},
        Name_Case{"truncated", "abc", npos, 3, nullptr, "Unexpected end of file encountered\n",
                  FAILURE_END_OF_FILE,
                  true},
        Name_Case{"longest_name", name255 + '\0', npos, 256, name255_text, "", 0, false},
        Name_Case{"one_byte_too_long", std::string(256, 'n'), npos, 256, name255_text,
                  "Error name too long in archive\n", FAILURE_NAME_TOO_LONG, false},
        Name_Case{"far_too_long", std::string(1000, 'n') + '\0', npos, 256, name255_text,
                  "Error name too long in archive\n", FAILURE_NAME_TOO_LONG, false},
        Name_Case{"read_fails_at_once", bytes("dir\0"), 0, 0, nullptr, "Error reading archive\n",
                  FAILURE_READING_ARCHIVE,
                  false},
        Name_Case{"read_fails_midway", bytes("directory\0"), 3, 3, nullptr,
                  "Error reading archive\n",
                  FAILURE_READING_ARCHIVE, false}),
    [](const auto &p) { return std::string(p.param.label); });

// A name that does not fit is cut at the buffer's last byte: the buffer
// stays a terminated string and nothing lands behind it.
TEST(Read_Name_Buffer, OverlongNameStaysInsideTheBuffer)
{
    std::string data(4096, 'n');
    File_Ptr archive(fmemopen(data.data(), data.size(), "rb"));
    ASSERT_TRUE(archive);
    Capture out;
    Walk walk{};
    read_through(walk, archive.get(), out.file());

    Read_Archive_Name(&walk);

    EXPECT_EQ(str[QELPAK_NAME_BUFFER - 1], '\0');
    EXPECT_EQ(std::string(str), name255);
}

// Successive calls walk the archive record by record and leave the end of
// file for the call that finds nothing.
TEST(Read_Name_Sequence, ReadsNamesInTurnThenFindsTheEnd)
{
    std::string data = bytes("first\0second\0");
    File_Ptr archive(fmemopen(data.data(), data.size(), "rb"));
    ASSERT_TRUE(archive);
    Capture out;
    Walk walk{};
    read_through(walk, archive.get(), out.file());

    EXPECT_EQ(Read_Archive_Name(&walk), 6);
    EXPECT_STREQ(str, "first");
    EXPECT_EQ(Read_Archive_Name(&walk), 7);
    EXPECT_STREQ(str, "second");
    EXPECT_FALSE(feof(archive.get()));
    EXPECT_EQ(Read_Archive_Name(&walk), 0);
    EXPECT_TRUE(feof(archive.get()));
    EXPECT_EQ(walk.error.kind, 0);
    EXPECT_EQ(out.text(), "");
}

}  // namespace
