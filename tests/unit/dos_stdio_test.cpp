// The DOS stub's streams, run on the host over DOS services faked in
// memory: the end-of-file and error indicators the walk relies on, reads
// that bypass the buffer, writes that meet a full disk, and standard
// output as a CR LF text stream.
#include "dos_layer/fake_dos.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dos_layer/host_names.h"
#include "platform/dos/include/stdio.h"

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

}  // namespace
}  // namespace qelpak::dos_test
