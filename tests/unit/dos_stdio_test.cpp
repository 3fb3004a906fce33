// The DOS stub's streams, run on the host over DOS services faked in
// memory: the end-of-file and error indicators the walk relies on, reads
// that bypass the buffer, the position a read stream tells, writes that
// meet a full disk, and standard output as a CR LF text stream.  Then the
// DOS world's output files: the read-only attribute a stored mode asks
// for, the time, a file not kept deleted; and the room DOS says is free.
#include "dos_layer/fake_dos.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "dos_layer/host_names.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/include/stdio.h"
#include "platform/platform.h"

namespace qelpak::dos_test {
namespace {

constexpr unsigned short archive_handle = 5;
constexpr unsigned short output_handle = 6;

class DosStreams : public ::testing::Test {
  protected:
    void SetUp() override
    {
        files.clear();
        files[1];
        attribute_calls.clear();
        set_attributes_fails = false;
        set_time_fails = false;
        delete_fails = false;
        room.reset();
        Dos_Standard_Output.next = 0;
        Dos_Standard_Output.error = 0;
    }

    // A read stream with a small buffer, so that tests cross its end.
    Dos_FILE *archive(const std::string &bytes, unsigned capacity = 16)
    {
        files[archive_handle].bytes = bytes;
        buffer_.assign(capacity, '\0');
        in_ = Dos_FILE{archive_handle, buffer_.data(), capacity, 0, 0, 0, 0, 0};
        return &in_;
    }

    Dos_FILE *output()
    {
        files[output_handle];
        out_ = Dos_FILE{output_handle, nullptr, 0, 0, 0, 0, 0, 0};
        return &out_;
    }

    std::basic_string<unsigned char> buffer_;
    Dos_FILE in_{};
    Dos_FILE out_{};
};

std::string bytes(std::size_t n)
{
    std::string result;
    for (std::size_t k = 0; k < n; ++k)
        result += static_cast<char>(k * 13 + 7);
    return result;
}

// Closes `fp` keeping it, with `mode` and no time.
static int close_with_mode(struct World *world, Dos_FILE *fp, const char *name, unsigned mode)
{
    const File_Attributes attributes{mode, nullptr};
    return world->close_file(world, fp, name, &attributes, 1);
}

TEST_F(DosStreams, EndOfFileOnlyWhenAReadComesUpShort)
{
    Dos_FILE *in = archive("abc");
    EXPECT_EQ(Dos_getc(in), 'a');
    EXPECT_EQ(Dos_getc(in), 'b');
    EXPECT_EQ(Dos_getc(in), 'c');
    EXPECT_FALSE(Dos_feof(in)) << "reading exactly the last byte leaves it clear";
    EXPECT_EQ(Dos_getc(in), EOF);
    EXPECT_TRUE(Dos_feof(in));
    EXPECT_FALSE(Dos_ferror(in));

    ASSERT_EQ(Dos_fseek(in, 1, SEEK_SET), 0);
    EXPECT_FALSE(Dos_feof(in)) << "positioning clears it";
    char two[2];
    EXPECT_EQ(Dos_fread(two, 1, 2, in), 2u);
    EXPECT_EQ(std::string(two, 2), "bc");
    EXPECT_FALSE(Dos_feof(in));
    char more[4];
    EXPECT_EQ(Dos_fread(more, 1, 4, in), 0u);
    EXPECT_TRUE(Dos_feof(in));

    // Past the end is accepted; the next read finds nothing.
    ASSERT_EQ(Dos_fseek(in, 100, SEEK_SET), 0);
    EXPECT_EQ(Dos_getc(in), EOF);
    EXPECT_TRUE(Dos_feof(in));
    EXPECT_FALSE(Dos_ferror(in));
}

TEST_F(DosStreams, FailedReadSetsBothIndicators)
{
    for (std::size_t readable : {0u, 3u, 16u, 40u}) {
        Dos_FILE *in = archive(bytes(100));
        files[archive_handle].readable = readable;
        char block[100];
        const std::size_t got = Dos_fread(block, 1, sizeof block, in);
        EXPECT_LE(got, readable) << readable;
        EXPECT_EQ(std::string(block, got), bytes(100).substr(0, got)) << readable;
        EXPECT_TRUE(Dos_feof(in)) << readable;
        EXPECT_TRUE(Dos_ferror(in)) << readable;
    }
}

// Bytes come out in order whatever mix of getc, small and large reads
// takes them; a read larger than the buffer goes straight to the file.
TEST_F(DosStreams, ReadsThroughAndAroundTheBuffer)
{
    const std::string data = bytes(1000);
    Dos_FILE *in = archive(data);
    std::string got;
    got += static_cast<char>(Dos_getc(in));
    EXPECT_EQ(files[archive_handle].reads, 1);
    char block[600];
    ASSERT_EQ(Dos_fread(block, 1, 500, in), 500u);
    got.append(block, 500);
    // The 15 buffered bytes, then one read of the other 485.
    EXPECT_EQ(files[archive_handle].reads, 2);
    for (int k = 0; k < 20; ++k) {
        ASSERT_EQ(Dos_fread(block, 1, 7, in), 7u);
        got.append(block, 7);
    }
    EXPECT_EQ(Dos_fread(block, 1, 600, in), 359u);
    got.append(block, 359);
    EXPECT_TRUE(Dos_feof(in));
    EXPECT_EQ(got, data);
}

// The entry table's reader tells where the archive stream is, reads its
// rows elsewhere and comes back: the stream must go on with the very byte
// it would have given next.
TEST_F(DosStreams, TellCountsOnlyTheBytesHandedOut)
{
    const std::string data = bytes(100);
    Dos_FILE *in = archive(data);
    EXPECT_EQ(Dos_ftell(in), 0);
    for (int k = 0; k < 3; ++k)
        Dos_getc(in);
    EXPECT_EQ(Dos_ftell(in), 3) << "16 bytes read from the file, 13 of them still buffered";
    char block[50];
    ASSERT_EQ(Dos_fread(block, 1, 50, in), 50u);
    EXPECT_EQ(Dos_ftell(in), 53);

    const long back = Dos_ftell(in);
    ASSERT_EQ(Dos_fseek(in, 90, SEEK_SET), 0);
    ASSERT_EQ(Dos_fread(block, 1, 4, in), 4u);
    EXPECT_EQ(std::string(block, 4), data.substr(90, 4));
    ASSERT_EQ(Dos_fseek(in, back, SEEK_SET), 0);
    EXPECT_EQ(Dos_getc(in), static_cast<unsigned char>(data[53]));
    EXPECT_EQ(Dos_ftell(in), 54);

    Dos_getc(in);
    while (Dos_getc(in) != EOF) {
    }
    EXPECT_EQ(Dos_ftell(in), 100) << "at the end";
    files[archive_handle].tell_fails = true;
    EXPECT_EQ(Dos_ftell(in), -1);
}

TEST_F(DosStreams, WritesGoStraightToDosAndAFullDiskIsAnError)
{
    Dos_FILE *out = output();
    EXPECT_EQ(Dos_fwrite("", 1, 0, out), 0u);
    // A DOS write of zero bytes would cut the file short: none is made.
    EXPECT_EQ(files[output_handle].writes, 0);

    const std::string big = bytes(70000);
    EXPECT_EQ(Dos_fwrite(big.data(), 1, big.size(), out), big.size());
    EXPECT_EQ(files[output_handle].bytes, big);
    EXPECT_LE(files[output_handle].largest_write, 0x8000u) << "one call moves at most 32 KiB";
    EXPECT_FALSE(Dos_ferror(out));

    files[output_handle].capacity = 70010;
    EXPECT_EQ(Dos_fwrite(big.data(), 1, 100, out), 0u);
    EXPECT_TRUE(Dos_ferror(out));
    EXPECT_EQ(Dos_fclose(out), EOF);
    EXPECT_TRUE(files[output_handle].closed);
}

TEST_F(DosStreams, CloseReportsAFailedClose)
{
    Dos_FILE *out = output();
    EXPECT_EQ(Dos_fwrite("ok", 1, 2, out), 2u);
    files[output_handle].close_fails = true;
    EXPECT_EQ(Dos_fclose(out), EOF);
    files[output_handle].close_fails = false;
    Dos_FILE *fine = output();
    EXPECT_EQ(Dos_fclose(fine), 0);
}

TEST_F(DosStreams, StandardOutputWritesEachLineWithCrLf)
{
    EXPECT_EQ(Dos_fputs("Extracting: ", &Dos_Standard_Output), 0);
    EXPECT_EQ(files[1].writes, 0);
    EXPECT_EQ(Dos_fputs("A.TXT\nDone", &Dos_Standard_Output), 0);
    EXPECT_EQ(files[1].bytes, "Extracting: A.TXT\r\n") << "a line is out when it ends";
    EXPECT_EQ(Dos_fflush(&Dos_Standard_Output), 0);
    EXPECT_EQ(files[1].bytes, "Extracting: A.TXT\r\nDone");

    // Longer than the buffer: nothing lost, nothing doubled.
    const std::string line(300, 'x');
    EXPECT_EQ(Dos_fputs((line + "\n").c_str(), &Dos_Standard_Output), 0);
    EXPECT_EQ(files[1].bytes, "Extracting: A.TXT\r\nDone" + line + "\r\n");
}

TEST_F(DosStreams, StandardOutputRemembersAFailedWrite)
{
    files[1].capacity = 4;
    EXPECT_EQ(Dos_fputs("Done\n", &Dos_Standard_Output), EOF);
    EXPECT_TRUE(Dos_ferror(&Dos_Standard_Output));
    // Nothing is left to write, yet the failure still shows at the end.
    EXPECT_EQ(Dos_fflush(&Dos_Standard_Output), EOF);
}

// DOS keeps one permission bit: a file no one may write is made read-only
// once it is closed; every other mode leaves it as DOS made it.
TEST_F(DosStreams, ModeWithoutWriteBitsMakesTheFileReadOnlyAfterItsClose)
{
    struct World *world = Platform_Start();
    ASSERT_NE(world->close_file, nullptr);
    const struct {
        unsigned mode;
        bool read_only;
    } cases[] = {{0444, true},  {0555, true},  {0, true},     {0644, false},
                 {0200, false}, {0020, false}, {0002, false}, {QELPAK_MODE_ABSENT, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        files.erase(10);
        attribute_calls.clear();
        Dos_FILE *fp = world->create_file(world, "APP\\BIN\\RUN.COM");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(Dos_fwrite("data", 1, 4, fp), 4u);
        EXPECT_EQ(close_with_mode(world, fp, "APP\\BIN\\RUN.COM", c.mode), 0);
        EXPECT_TRUE(files[10].closed);
        EXPECT_EQ(files[10].bytes, "data");
        if (c.read_only) {
            ASSERT_EQ(attribute_calls.size(), 1u);
            EXPECT_EQ(attribute_calls[0].name, "APP\\BIN\\RUN.COM");
            EXPECT_EQ(attribute_calls[0].attributes, 1u) << "read-only, nothing else";
            EXPECT_TRUE(attribute_calls[0].file_closed);
        } else {
            EXPECT_TRUE(attribute_calls.empty());
        }
    }
}

// A file that could not be made read-only is whole and closed, and the
// close reports the failure, as it does a failed close.
TEST_F(DosStreams, FailureToSetReadOnlyIsReportedAndKeepsTheFile)
{
    struct World *world = Platform_Start();
    set_attributes_fails = true;
    Dos_FILE *fp = world->create_file(world, "A.TXT");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(Dos_fwrite("whole", 1, 5, fp), 5u);
    EXPECT_NE(close_with_mode(world, fp, "A.TXT", 0444), 0);
    EXPECT_TRUE(files[10].closed);
    EXPECT_EQ(files[10].bytes, "whole");
    EXPECT_EQ(attribute_calls.size(), 1u);

    files.erase(10);
    set_attributes_fails = false;
    fp = world->create_file(world, "A.TXT");
    files[10].close_fails = true;
    EXPECT_NE(close_with_mode(world, fp, "A.TXT", 0644), 0) << "a failed close alone";
    EXPECT_TRUE(files[10].closed);
}

// The date and time DOS keeps, as 5701h takes them.
unsigned dos(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    return ((year - 1980) << 9 | month << 5 | day) << 16 | hour << 11 | minute << 5 | second / 2;
}

// UTC as it is, in 2-second steps, within 1980 to 2107: leap days (2000's,
// and none in 2100), odd seconds rounded down, the ends held.
TEST(DosTimes, UnixTimesBecomeDosDatesAndTimes)
{
    const struct {
        long long seconds;
        unsigned expected;
    } cases[] = {
        {315532800, dos(1980, 1, 1, 0, 0, 0)},
        {315532801, dos(1980, 1, 1, 0, 0, 0)},
        {315532799, dos(1980, 1, 1, 0, 0, 0)},
        {0, dos(1980, 1, 1, 0, 0, 0)},
        {-1, dos(1980, 1, 1, 0, 0, 0)},
        {LLONG_MIN, dos(1980, 1, 1, 0, 0, 0)},
        {946684799, dos(1999, 12, 31, 23, 59, 58)},
        {946684800, dos(2000, 1, 1, 0, 0, 0)},
        {951827697, dos(2000, 2, 29, 12, 34, 56)},
        {1798236600, dos(2026, 12, 25, 22, 10, 0)},
        {4107542399, dos(2100, 2, 28, 23, 59, 58)},
        {4107542400, dos(2100, 3, 1, 0, 0, 0)},
        {4354819199, dos(2107, 12, 31, 23, 59, 58)},
        {4354819200, dos(2107, 12, 31, 23, 59, 58)},
        {LLONG_MAX, dos(2107, 12, 31, 23, 59, 58)},
    };
    for (const auto &c : cases) {
        const Entry_Time time{c.seconds, 999999999};
        EXPECT_EQ(Dos_Date_Time(&time), c.expected) << c.seconds;
    }
}

// The time goes on the open handle once everything is written (DOS times
// a file written after it anew), before the read-only attribute; a file
// not kept is deleted, given neither.
TEST_F(DosStreams, CloseGivesTheTimeOrDeletesTheFile)
{
    struct World *world = Platform_Start();
    const Entry_Time time{951827697, 0};
    const File_Attributes timed{0444, &time};
    const File_Attributes untimed{0644, nullptr};

    Dos_FILE *fp = world->create_file(world, "APP\\A.TXT");
    ASSERT_EQ(Dos_fwrite("data", 1, 4, fp), 4u);
    EXPECT_EQ(world->close_file(world, fp, "APP\\A.TXT", &timed, 1), 0);
    EXPECT_EQ(files[10].date_time, dos(2000, 2, 29, 12, 34, 56));
    EXPECT_TRUE(files[10].timed_while_open);
    EXPECT_EQ(files[10].writes_after_time, 0);
    EXPECT_TRUE(files[10].closed);
    EXPECT_FALSE(files[10].deleted);
    EXPECT_EQ(attribute_calls.size(), 1u);

    fp = world->create_file(world, "APP\\B.TXT");
    EXPECT_EQ(world->close_file(world, fp, "APP\\B.TXT", &untimed, 1), 0);
    EXPECT_FALSE(files[11].date_time) << "no time stored: DOS's own";

    attribute_calls.clear();
    fp = world->create_file(world, "APP\\C.TXT");
    ASSERT_EQ(Dos_fwrite("damaged", 1, 7, fp), 7u);
    EXPECT_EQ(world->close_file(world, fp, "APP\\C.TXT", &timed, 0), 0);
    EXPECT_TRUE(files[12].closed);
    EXPECT_TRUE(files[12].deleted);
    EXPECT_FALSE(files[12].date_time);
    EXPECT_TRUE(attribute_calls.empty());

    // A file that failed its write is dropped all the same.
    fp = world->create_file(world, "APP\\D.TXT");
    files[13].capacity = 2;
    EXPECT_EQ(Dos_fwrite("cut", 1, 3, fp), 0u);
    EXPECT_EQ(world->close_file(world, fp, "APP\\D.TXT", &timed, 0), 0);
    EXPECT_TRUE(files[13].deleted);
}

// What could not be done is the close's failure: a time DOS refused (the
// file stays, whole, and is still made read-only), a file DOS would not
// delete (a damaged content left under its name).
TEST_F(DosStreams, CloseReportsATimeOrDeleteRefused)
{
    struct World *world = Platform_Start();
    const Entry_Time time{946684800, 0};
    const File_Attributes timed{0444, &time};

    set_time_fails = true;
    Dos_FILE *fp = world->create_file(world, "A.TXT");
    ASSERT_EQ(Dos_fwrite("whole", 1, 5, fp), 5u);
    EXPECT_NE(world->close_file(world, fp, "A.TXT", &timed, 1), 0);
    EXPECT_TRUE(files[10].closed);
    EXPECT_FALSE(files[10].deleted);
    EXPECT_EQ(files[10].bytes, "whole");
    EXPECT_EQ(attribute_calls.size(), 1u);

    set_time_fails = false;
    delete_fails = true;
    fp = world->create_file(world, "B.TXT");
    EXPECT_NE(world->close_file(world, fp, "B.TXT", &timed, 0), 0);
    EXPECT_TRUE(files[11].closed);
}

// Free clusters times the cluster's bytes, in blocks of a cluster; no
// count of files.  Where 36h cannot say, or may have held its count at
// the most it reports, the room is not known.
TEST_F(DosStreams, FreeSpaceIsTheFreeClusters)
{
    struct World *world = Platform_Start();
    ASSERT_NE(world->free_space, nullptr);
    const struct {
        std::optional<Room> reported;
        int result;
        unsigned long long bytes;
    } cases[] = {
        {Room{1000, 2048}, 0, 2048000},
        {Room{0, 512}, 0, 0},
        {Room{65534, 32768}, 0, 65534ull * 32768},
        {Room{65535, 32768}, -1, 0},
        {Room{65535, 65536}, -1, 0},
        {std::nullopt, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        room = c.reported;
        Free_Space space{};
        EXPECT_EQ(world->free_space(world, &space), c.result);
        if (c.result == 0) {
            EXPECT_EQ(space.bytes, c.bytes);
            EXPECT_EQ(space.block, c.reported->cluster_bytes);
            EXPECT_EQ(space.files, ~0ull);
        }
    }
}

}  // namespace
}  // namespace qelpak::dos_test
