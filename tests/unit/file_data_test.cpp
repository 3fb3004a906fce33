// Process_File_Data: copies one entry's content, block by block, and tells
// the caller through the streams' indicators why a copy stopped short.
#include "extractor/extractor.h"
#include "streams.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qelpak::test::Capture;
using qelpak::test::File_Ptr;
using qelpak::test::open_failing_writer;
using qelpak::test::open_reader;

// Content whose bytes differ from one block to the next, so a block
// copied twice or skipped shows; it includes zero bytes.
std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        s[k] = static_cast<char>(k * 7 + k / 65536 % 251);
    return s;
}

struct Copy {
    int result;
    std::string written;
    bool archive_eof;
    bool archive_error;
};

// A world without a copy of its own: everything goes through the walk's
// block.
World plain_world = {.open_archive = nullptr,
                     .make_directory = nullptr,
                     .create_file = nullptr,
                     .copy_data = nullptr,
                     .name_rules = 0,
                     .output_closed = 0,
                     .close_file = nullptr,
                     .make_link = nullptr,
                     .make_hard_link = nullptr,
                     .set_directory_time = nullptr,
                     .free_space = nullptr,
                     .update = 0,
                     .enter_target = nullptr,
                     .run_setup = nullptr,
                     .reason = nullptr,
                     .threads = nullptr};

// `archive` as the source the walk reads.
Byte_Source *source_of(FILE *archive)
{
    static File_Source source;
    return File_Source_Open(&source, archive);
}

Copy copy_from(FILE *archive, dword size)
{
    Capture out;
    const int result = Process_File_Data(&plain_world, source_of(archive), out.file(), size, nullptr);
    return {result, out.text(), feof(archive) != 0, ferror(archive) != 0};
}

TEST(File_Data, SizeZeroReadsNothing)
{
    File_Ptr archive(open_reader("abc"));
    const Copy c = copy_from(archive.get(), 0);

    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.written, "");
    EXPECT_EQ(getc(archive.get()), 'a');
}

// Content that ends the archive exactly is complete: the end of file is
// for the next record's read to find.  Sizes below, at and across the
// 64 KiB block.
TEST(File_Data, ContentEndingAtTheEndOfTheArchive)
{
    for (std::size_t size : {1u, 1000u, 65536u, 65537u, 200000u}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        File_Ptr archive(fmemopen(data.data(), data.size(), "rb"));
        const Copy c = copy_from(archive.get(), static_cast<dword>(size));

        EXPECT_EQ(c.result, 1);
        EXPECT_TRUE(c.written == data) << "content differs";
        EXPECT_FALSE(c.archive_eof);
        EXPECT_FALSE(c.archive_error);
    }
}

// Only `size` bytes are taken: the next record starts right behind them.
TEST(File_Data, StopsAtTheEndOfTheEntry)
{
    const std::string content = pattern(200000);
    File_Ptr archive(open_reader(content + "NEXT"));
    const Copy c = copy_from(archive.get(), 200000);

    EXPECT_EQ(c.result, 1);
    EXPECT_TRUE(c.written == content) << "content differs";
    EXPECT_EQ(getc(archive.get()), 'N');
}

// Whatever the archive still held is written, and the end of file (not an
// error) tells the caller the archive was cut short.
TEST(File_Data, ContentCutShort)
{
    struct Case {
        std::size_t size, missing;
    };
    for (const Case c : {Case{10, 1}, Case{10, 10}, Case{65537, 1}, Case{200000, 1},
                         Case{200000, 150000}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.missing << " missing");
        const std::string content = pattern(c.size);
        File_Ptr archive(open_reader(content.substr(0, c.size - c.missing)));
        const Copy copy = copy_from(archive.get(), static_cast<dword>(c.size));

        EXPECT_EQ(copy.result, 0);
        EXPECT_TRUE(copy.written == content.substr(0, c.size - c.missing)) << "content differs";
        EXPECT_TRUE(copy.archive_eof);
        EXPECT_FALSE(copy.archive_error);
    }
}

// A failed read keeps what came before it and leaves the archive's error
// indicator set, so the caller reports a read failure rather than a
// truncated archive.
TEST(File_Data, ReadFailure)
{
    const std::string content = pattern(200000);
    for (std::size_t good : {0u, 5u, 65536u, 70000u}) {
        SCOPED_TRACE(good);
        File_Ptr archive(open_reader(content, good));
        const Copy c = copy_from(archive.get(), 200000);

        EXPECT_EQ(c.result, 0);
        EXPECT_TRUE(c.written == content.substr(0, good))
            << c.written.size() << " bytes written instead of " << good;
        EXPECT_TRUE(c.archive_error);
    }
}

// A refused write stops the copy and leaves the output's error indicator
// set.  Through an unbuffered stream even a small content meets the
// failure inside the copy.
TEST(File_Data, RefusedUnbufferedWrite)
{
    File_Ptr archive(open_reader(pattern(1000)));
    File_Ptr outfile(open_failing_writer(0));
    ASSERT_EQ(setvbuf(outfile.get(), nullptr, _IONBF, 0), 0);

    EXPECT_EQ(Process_File_Data(&plain_world, source_of(archive.get()), outfile.get(), 1000, nullptr), 0);
    EXPECT_TRUE(ferror(outfile.get()));
    EXPECT_FALSE(ferror(archive.get()));
}

// Behind the usual stdio buffer, a content larger than the buffer meets a
// disk full from the start, or one that fills up midway, inside the copy;
// a small one only fails at the close, which the walk checks.
TEST(File_Data, WriteFailure)
{
    const std::string content = pattern(200000);
    for (std::size_t room : {0u, 100000u}) {
        SCOPED_TRACE(room);
        File_Ptr archive(open_reader(content));
        std::string accepted;
        File_Ptr outfile(open_failing_writer(room, &accepted));

        EXPECT_EQ(Process_File_Data(&plain_world, source_of(archive.get()), outfile.get(), 200000, nullptr), 0);
        EXPECT_TRUE(ferror(outfile.get()));
        EXPECT_FALSE(ferror(archive.get()));
        EXPECT_TRUE(accepted == content.substr(0, room)) << accepted.size() << " bytes accepted";
    }
}

}  // namespace
