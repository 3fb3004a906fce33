// The POSIX host layer, on a scratch directory of its own: what it makes,
// what it refuses, and that a refused file is left as it was.
#include "platform/posix/posix_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory, since the world takes names
// relative to the current one as the extractor does.
class Posix_World : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string templ = (fs::path(testing::TempDir()) / "qelpak-unit-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }

    void TearDown() override
    {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static void write(const std::string &name, const std::string &content)
    {
        std::ofstream(name, std::ios::binary) << content;
    }

    static std::string read(const std::string &name)
    {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Writes through a file the world opened and closes it.
    static bool put(FILE *fp, const std::string &content)
    {
        const bool written = fwrite(content.data(), 1, content.size(), fp) == content.size();
        return fclose(fp) == 0 && written;
    }

  private:
    fs::path dir_;
    fs::path previous_;
};

TEST_F(Posix_World, CreatesANewFile)
{
    FILE *fp = Posix_Create_File("new.bin");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(put(fp, std::string("a\0b", 3)));
    EXPECT_EQ(read("new.bin"), std::string("a\0b", 3));
}

TEST_F(Posix_World, TruncatesAnExistingFile)
{
    write("old.txt", "a much longer earlier content");
    FILE *fp = Posix_Create_File("old.txt");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(put(fp, "new"));
    EXPECT_EQ(read("old.txt"), "new");
}

TEST_F(Posix_World, BackslashSeparatesDirectories)
{
    ASSERT_EQ(Posix_Make_Directory("out"), 0);
    ASSERT_EQ(Posix_Make_Directory("out\\sub"), 0);
    EXPECT_TRUE(fs::is_directory("out/sub"));

    FILE *fp = Posix_Create_File("out\\sub\\f.txt");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(put(fp, "x"));
    EXPECT_EQ(read("out/sub/f.txt"), "x");
    EXPECT_FALSE(fs::exists("out\\sub\\f.txt"));
}

TEST_F(Posix_World, CreateFailsWithoutTheDirectory)
{
    EXPECT_EQ(Posix_Create_File("missing\\f.txt"), nullptr);
    EXPECT_FALSE(fs::exists("missing"));
}

TEST_F(Posix_World, CreateFailsOnADirectory)
{
    ASSERT_EQ(Posix_Make_Directory("d"), 0);
    EXPECT_EQ(Posix_Create_File("d"), nullptr);
    EXPECT_TRUE(fs::is_directory("d"));
}

// Root may open a file whatever its bits say; a file nobody may write to
// must still be refused and keep its content.
TEST_F(Posix_World, CreateLeavesAReadOnlyFileAlone)
{
    write("ro.txt", "keep me");
    ASSERT_EQ(chmod("ro.txt", 0444), 0);

    EXPECT_EQ(Posix_Create_File("ro.txt"), nullptr);

    EXPECT_EQ(read("ro.txt"), "keep me");
    struct stat st {};
    ASSERT_EQ(stat("ro.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Opening a FIFO for writing would wait for a reader, and with one it
// would feed the archive's bytes to it.  The alarm turns a hang into a
// failure.
TEST_F(Posix_World, CreateRefusesAFifo)
{
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    alarm(10);
    EXPECT_EQ(Posix_Create_File("fifo"), nullptr);

    const int reader = open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Posix_Create_File("fifo"), nullptr);
    char c;
    EXPECT_LE(::read(reader, &c, 1), 0);
    close(reader);
    alarm(0);
    EXPECT_TRUE(fs::is_fifo("fifo"));
}

TEST_F(Posix_World, MakeDirectory)
{
    EXPECT_EQ(Posix_Make_Directory("new"), 0);
    EXPECT_TRUE(fs::is_directory("new"));

    EXPECT_NE(Posix_Make_Directory(""), 0);
    EXPECT_NE(Posix_Make_Directory("new"), 0) << "an existing directory";
    write("file", "x");
    EXPECT_NE(Posix_Make_Directory("file"), 0) << "an existing file";
    EXPECT_NE(Posix_Make_Directory("missing\\sub"), 0) << "a missing parent";
    EXPECT_FALSE(fs::exists("missing"));
}

TEST_F(Posix_World, OpenFile)
{
    write("archive.sfx", "MZ...");
    FILE *fp = Posix_Open_File("archive.sfx");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(getc(fp), 'M');
    fclose(fp);
    EXPECT_EQ(Posix_Open_File("absent.sfx"), nullptr);
}

// args[0] need not name a file at all (a program found through PATH); the
// running executable is found anyway.
TEST_F(Posix_World, OpenOwnFileFindsTheRunningProgram)
{
    FILE *fp = Posix_Open_Own_File("not-a-file-anywhere");
    ASSERT_NE(fp, nullptr);
    char head[4] = {};
    EXPECT_EQ(fread(head, 1, 4, fp), 4u);
    fclose(fp);
    EXPECT_EQ(std::string(head, 4), "\x7f" "ELF");
}

}  // namespace
