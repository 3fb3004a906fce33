// The tool's input files: small files read whole within a bound that a
// file's size cannot talk us past, the stream over a descriptor that the
// archive reader uses, and the self-extracting file a command opens once.
#include "extractor/extractor.h"
#include "format/archive.hpp"
#include "tool/failure.hpp"
#include "tool/input_file.hpp"
#include "tool/inspection.hpp"
#include "tool/opened_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qelpak::tool::DescriptorBuffer;
using qelpak::tool::DescriptorStream;
using qelpak::tool::Failure;
using qelpak::tool::read_small_file;

class InputFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelpak-input-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string &name, const std::string &content)
    {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    }

    fs::path dir;
};

std::string failure_of(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Failure &e) {
        return e.what();
    }
    return "";
}

TEST_F(InputFiles, SmallFileUpToItsLimit)
{
    const fs::path path = file("ten", "0123456789");
    const auto bytes = read_small_file(path, 10, "a test file");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    EXPECT_TRUE(read_small_file(file("empty", ""), 10, "a test file").empty());
    EXPECT_EQ(failure_of([&] { read_small_file(path, 9, "a test file"); }),
              "'" + path.string() + "' is larger than a test file can be (over 9 bytes)");
}

// A file whose size says 0 but that holds more, as one still being written
// would: reading stops one byte past the limit and refuses it.
TEST_F(InputFiles, SizeCannotHideMoreThanTheLimit)
{
    const fs::path proc = "/proc/self/cmdline";
    std::ifstream in(proc, std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (fs::file_size(proc) != 0 || cmdline.size() < 2)
        GTEST_SKIP() << proc << " does not report a size of 0 here";
    EXPECT_EQ(failure_of([&] { read_small_file(proc, cmdline.size() - 1, "it"); }),
              "'/proc/self/cmdline' is larger than it can be (over " +
                  std::to_string(cmdline.size() - 1) + " bytes)");
    const auto whole = read_small_file(proc, cmdline.size(), "it");
    EXPECT_EQ(std::string(whole.begin(), whole.end()), cmdline);
}

TEST_F(InputFiles, DescriptorStreamSeeks)
{
    std::string content;
    for (int k = 0; k < 200000; ++k)
        content += static_cast<char>('a' + k % 26);
    const fs::path path = file("long", content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    DescriptorBuffer buffer(fd, "'long'");
    std::istream in(&buffer);
    char head[10];
    ASSERT_TRUE(in.read(head, sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), content.substr(0, 10));
    // Where the reader is, not where the descriptor is after its block.
    EXPECT_EQ(in.tellg(), std::streampos(10));
    in.seekg(150000);
    EXPECT_EQ(in.get(), content[150000]);
    in.seekg(-2, std::ios::cur);
    EXPECT_EQ(in.get(), content[149999]);
    in.seekg(-1, std::ios::end);
    EXPECT_EQ(in.get(), content.back());
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    ::close(fd);
}

// Streams over one descriptor read apart, each where it is: the scan, the
// table's rows and the contents go along one opened file at once.  Reads
// are served from the block, past it straight into the reader's memory,
// and back inside it after a seek, each giving the file's bytes.
TEST_F(InputFiles, DescriptorStreamsReadApart)
{
    std::string content;
    for (int k = 0; k < 300000; ++k)
        content += static_cast<char>(k * 7 % 251);
    const fs::path path = file("long", content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    DescriptorStream first(fd, "'long'", 4096);
    DescriptorStream second(fd, "'long'", 4096);
    struct Step {
        DescriptorStream *in;
        std::int64_t seek;  // -1: read on from where it is
        std::size_t count;
    };
    const std::vector<Step> steps = {
        {&first, -1, 100},        // from the block
        {&second, 250000, 10},    // elsewhere, beside it
        {&first, -1, 50000},      // what the block holds, then the rest straight
        {&second, -1, 4086},      // up to its block's end exactly
        {&first, 50050, 40},      // back inside what the last read left
        {&first, 40000, 30},      // back behind it
        {&second, -1, 60000},     // on to the file's end and short of it
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(k);
        const Step &step = steps[k];
        if (step.seek >= 0)
            step.in->seekg(step.seek);
        const auto at = static_cast<std::size_t>(step.in->tellg());
        std::string got(step.count, '\0');
        step.in->read(got.data(), static_cast<std::streamsize>(got.size()));
        got.resize(static_cast<std::size_t>(step.in->gcount()));
        EXPECT_EQ(got, content.substr(at, step.count));
    }
    EXPECT_TRUE(second.eof());
    ::close(fd);
}

// Everything a command reads of a file comes from the descriptor it opened,
// the walk's run too: once another file has taken its name, the checks
// and the simulated run still judge the file the command was given.
TEST_F(InputFiles, AnOpenedFileIsReadThroughItsOneDescriptor)
{
    std::ifstream in(QELPAK_UNIT_SFX, std::ios::binary);
    std::string stub((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(stub.empty());
    qelpak::format::patch_data_offset(stub, static_cast<std::uint32_t>(stub.size()));
    const auto size = qelpak::format::encode_size(5);
    const std::string archive = qelpak::format::encode_name("app") + qelpak::format::encode_name("app\\a.txt") +
                                std::string(size.begin(), size.end()) + "hello";
    const fs::path path = file("a.run", stub + archive);

    qelpak::tool::OpenedFile opened(path);
    fs::rename(file("other", "not an archive"), path);
    EXPECT_EQ(opened.sfx().data_offset, stub.size());
    const qelpak::tool::Inspection inspection = qelpak::tool::inspect(opened);
    EXPECT_TRUE(inspection.scan.intact());
    EXPECT_EQ(inspection.scan.directory, "app");
    EXPECT_EQ(inspection.scan.entry_count, 1u);
    EXPECT_FALSE(opened.table().present);
    EXPECT_EQ(qelpak::tool::simulate_run(opened, 0), FAILURE_NONE);
    // The walk's stream reads from the start, whatever the others read.
    FILE *walk = qelpak::tool::duplicate_stream(opened.fd());
    ASSERT_NE(walk, nullptr);
    char head[4] = {};
    EXPECT_EQ(std::fread(head, 1, sizeof head, walk), sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), stub.substr(0, 4));
    std::fclose(walk);
}

}  // namespace
