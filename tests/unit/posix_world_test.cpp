// The POSIX host layer, on a scratch directory of its own: what it makes,
// what it refuses, and that a refused file is left as it was.
#include "format/checksum.h"
#include "platform/posix/posix_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory, since the world makes the
// directory record's directory in the current one as the extractor does.
// Each test has a world of its own, closed at the end.
class Posix_World_Test : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string templ = (fs::path(testing::TempDir()) / "qelpak-unit-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        previous_ = fs::current_path();
        fs::current_path(dir_);
        Posix_World_Init(&world_, Posix_Open_Archive);
    }

    void TearDown() override
    {
        Posix_World_End(&world_);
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

    int make_directory(const char *name) { return Posix_Make_Directory(&world_.base, name); }
    FILE *create_file(const char *name) { return Posix_Create_File(&world_.base, name); }
    int close_file(FILE *fp, const char *name, unsigned mode)
    {
        const File_Attributes attributes{mode, nullptr};
        return Posix_Close_File(&world_.base, fp, name, &attributes, 1);
    }
    Content_Size copy_data(FILE *from, FILE *to, dword size, dword *checksum)
    {
        return Posix_Copy_Data(&world_.base, Posix_Archive_Source(&world_.base, from), to, size, checksum);
    }
    Content_Size copy_data(Byte_Source *from, FILE *to, dword size, dword *checksum)
    {
        return Posix_Copy_Data(&world_.base, from, to, size, checksum);
    }

  private:
    ::Posix_World world_{};
    fs::path dir_;
    fs::path previous_;
};

TEST_F(Posix_World_Test, CreatesFilesInsideItsDirectory)
{
    ASSERT_EQ(make_directory("out"), 0);
    FILE *fp = create_file("out\\new.bin");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, std::string("a\0b", 3)));
    EXPECT_EQ(read("out/new.bin"), std::string("a\0b", 3));

    fp = create_file("out/slash.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "s"));
    EXPECT_EQ(read("out/slash.txt"), "s");
}

TEST_F(Posix_World_Test, TruncatesAnExistingFile)
{
    ASSERT_EQ(make_directory("out"), 0);
    write("out/old.txt", "a much longer old content");
    FILE *fp = create_file("out\\old.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "new"));
    EXPECT_EQ(read("out/old.txt"), "new");
}

TEST_F(Posix_World_Test, SubdirectoriesInsideItsDirectory)
{
    ASSERT_EQ(make_directory("out"), 0);
    ASSERT_EQ(make_directory("out\\sub"), 0);
    ASSERT_EQ(make_directory("out\\sub\\deeper"), 0);
    FILE *fp = create_file("out\\sub\\deeper\\f.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "deep"));
    EXPECT_EQ(read("out/sub/deeper/f.txt"), "deep");
    EXPECT_NE(make_directory("out\\missing\\sub"), 0) << "a missing parent";
}

// What the host refuses; every refusal leaves the disk as it was.
TEST_F(Posix_World_Test, CreateRefuses)
{
    EXPECT_EQ(create_file("out\\early.txt"), nullptr) << "before its directory is made";
    ASSERT_EQ(make_directory("out"), 0);
    EXPECT_EQ(create_file("out\\missing\\f.txt"), nullptr) << "a missing directory";
    ASSERT_EQ(make_directory("out\\d"), 0);
    EXPECT_EQ(create_file("out\\d"), nullptr) << "a directory";
    EXPECT_TRUE(fs::is_directory("out/d"));
    write("out/file", "x");
    EXPECT_EQ(create_file("out\\file\\f.txt"), nullptr) << "a file on the way";
    EXPECT_EQ(read("out/file"), "x");
}

// A file without its owner's write bit is read-only for everybody, root
// included, even where the group or others may write it.
TEST_F(Posix_World_Test, CreateLeavesAReadOnlyFileAlone)
{
    ASSERT_EQ(make_directory("out"), 0);
    for (const mode_t mode : {0444, 0464, 0466}) {
        write("out/ro.txt", "keep me");
        ASSERT_EQ(chmod("out/ro.txt", mode), 0);
        EXPECT_EQ(create_file("out\\ro.txt"), nullptr) << std::oct << mode;
        EXPECT_EQ(read("out/ro.txt"), "keep me");
        struct stat st {};
        ASSERT_EQ(stat("out/ro.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        ASSERT_EQ(chmod("out/ro.txt", 0644), 0);
    }
}

// Opening a FIFO for writing would wait for a reader, and with one it
// would feed the archive's bytes to it.  The alarm turns a hang into a
// failure.
TEST_F(Posix_World_Test, CreateRefusesAFifo)
{
    ASSERT_EQ(make_directory("out"), 0);
    ASSERT_EQ(mkfifo("out/fifo", 0666), 0);
    alarm(10);
    EXPECT_EQ(create_file("out\\fifo"), nullptr);

    const int reader = open("out/fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(create_file("out\\fifo"), nullptr);
    char c;
    EXPECT_LE(::read(reader, &c, 1), 0);
    close(reader);
    alarm(0);
    EXPECT_TRUE(fs::is_fifo("out/fifo"));
}

// Nothing is opened through a symbolic link: not a link to a directory on
// the way, not a link in the file's place, whether its target exists or
// not.
TEST_F(Posix_World_Test, NothingThroughASymbolicLink)
{
    fs::create_directory("elsewhere");
    write("target.txt", "untouched");
    ASSERT_EQ(make_directory("out"), 0);
    fs::create_directory_symlink("../elsewhere", "out/docs");
    fs::create_symlink("../target.txt", "out/file");
    fs::create_symlink("../absent.txt", "out/dangling");

    EXPECT_EQ(create_file("out\\docs\\new"), nullptr);
    EXPECT_EQ(make_directory("out\\docs\\sub"), 0 - 1);
    EXPECT_EQ(create_file("out\\file"), nullptr);
    EXPECT_EQ(create_file("out\\dangling"), nullptr);

    EXPECT_TRUE(fs::is_empty("elsewhere"));
    EXPECT_EQ(read("target.txt"), "untouched");
    EXPECT_FALSE(fs::exists("absent.txt"));

    // A hard link is no link to follow, but the file is not only ours.
    fs::create_hard_link("target.txt", "out/hard");
    EXPECT_EQ(create_file("out\\hard"), nullptr);
    EXPECT_EQ(read("target.txt"), "untouched");
}

// The directory record's directory is held from the moment it is made: a
// symbolic link put in its place afterwards leads nowhere.
TEST_F(Posix_World_Test, TheDirectoryIsHeldOnceMade)
{
    fs::create_directory("elsewhere");
    ASSERT_EQ(make_directory("out"), 0);
    fs::rename("out", "moved");
    fs::create_directory_symlink("elsewhere", "out");

    FILE *fp = create_file("out\\a.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "held"));
    EXPECT_EQ(read("moved/a.txt"), "held");
    EXPECT_TRUE(fs::is_empty("elsewhere"));
}

TEST_F(Posix_World_Test, MakeDirectory)
{
    EXPECT_NE(make_directory(""), 0);
    write("file", "x");
    EXPECT_NE(make_directory("file"), 0) << "an existing file";
    fs::create_directory("there");
    EXPECT_NE(make_directory("there"), 0) << "an existing directory";
    fs::create_directory_symlink("there", "link");
    EXPECT_NE(make_directory("link"), 0) << "a symbolic link";

    EXPECT_EQ(make_directory("new"), 0);
    EXPECT_TRUE(fs::is_directory("new"));
    EXPECT_NE(make_directory("new\\"), 0) << "the directory itself again";
    EXPECT_EQ(make_directory("new\\sub"), 0);
    EXPECT_NE(make_directory("new\\sub"), 0) << "an existing directory";
}

TEST_F(Posix_World_Test, OpenFile)
{
    write("archive.sfx", "MZ...");
    FILE *fp = Posix_Open_File(nullptr, "archive.sfx");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(getc(fp), 'M');
    fclose(fp);
    EXPECT_EQ(Posix_Open_File(nullptr, "absent.sfx"), nullptr);
}

// args[0] need not name a file at all (a program found through PATH); the
// running executable is found anyway.
TEST_F(Posix_World_Test, OpenOwnFileFindsTheRunningProgram)
{
    FILE *fp = Posix_Open_Own_File(nullptr, "not-a-file-anywhere");
    ASSERT_NE(fp, nullptr);
    char head[4] = {};
    EXPECT_EQ(fread(head, 1, 4, fp), 4u);
    fclose(fp);
    EXPECT_EQ(std::string(head, 4), "\x7f" "ELF");
}

std::string random_bytes(std::size_t size)
{
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char &b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// A content behind `lead` bytes that the stream has read (and read ahead
// of), into an output that holds bytes of its own still in its buffer: the
// kernel moves a content of 64 KiB or more, with its checksum continued
// from the value passed in when one is asked for, and the stream goes on
// behind it.  A smaller one is left to the walk's buffer.
TEST_F(Posix_World_Test, CopyDataMovesLargeContentsAndChecksThem)
{
    struct Case {
        std::size_t lead;
        dword size;
        bool checked;
    };
    const Case cases[] = {{0, 65535, true},   {0, 65536, true},   {5, 65536, false},
                          {5, 1000003, true}, {70000, 1000003, true}, {70001, 200000, false}};
    ASSERT_EQ(make_directory("out"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE("lead " + std::to_string(c.lead) + ", size " + std::to_string(c.size) +
                     (c.checked ? ", checked" : ""));
        const std::string lead = random_bytes(c.lead), content = random_bytes(c.size);
        write("archive", lead + content + "TAIL");
        FILE *from = Posix_Open_File(nullptr, "archive");
        FILE *to = create_file("out\\file");
        ASSERT_TRUE(from && to);
        std::string got(c.lead, '\0');
        ASSERT_EQ(fread(got.data(), 1, got.size(), from), got.size());
        fputs("HEAD", to);

        dword crc = 0x5EED;
        const Content_Size moved = copy_data(from, to, c.size, c.checked ? &crc : nullptr);
        if (c.size < 65536) {
            EXPECT_EQ(moved, 0u);
            EXPECT_EQ(crc, 0x5EEDu);
            EXPECT_EQ(getc(from), static_cast<unsigned char>(content[0]));
            fclose(from);
            fclose(to);
            EXPECT_EQ(read("out/file"), "HEAD");
            continue;
        }
        EXPECT_EQ(moved, c.size);
        if (c.checked) {
            EXPECT_EQ(crc, Checksum_Update(0x5EED, content.data(), content.size()));
        }
        char tail[5] = {};
        EXPECT_EQ(fread(tail, 1, 4, from), 4u);
        EXPECT_EQ(std::string(tail), "TAIL");
        fclose(from);
        ASSERT_EQ(fclose(to), 0);
        EXPECT_TRUE(read("out/file") == "HEAD" + content) << "the output differs";
    }
}

// The tool copies a content in slices, each with the checksum so far.
TEST_F(Posix_World_Test, CopyDataChecksInSlices)
{
    const std::string content = random_bytes(3 << 18);
    write("archive", content);
    ASSERT_EQ(make_directory("out"), 0);
    FILE *from = Posix_Open_File(nullptr, "archive");
    FILE *to = create_file("out\\file");
    ASSERT_TRUE(from && to);
    dword crc = 0;
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(copy_data(from, to, 1 << 18, &crc), 1u << 18);
    EXPECT_EQ(crc, Checksum_Update(0, content.data(), content.size()));
    fclose(from);
    ASSERT_EQ(fclose(to), 0);
    EXPECT_TRUE(read("out/file") == content);
}

// The kernel copy reads only the file under the source this world opened:
// from any other source (another file's, later a decoder's) it moves
// nothing and leaves both where they stood, for the walk's own reads.
TEST_F(Posix_World_Test, CopyDataMovesNothingFromASourceOfAnother)
{
    write("archive", random_bytes(1 << 18));
    ASSERT_EQ(make_directory("out"), 0);
    FILE *from = Posix_Open_File(nullptr, "archive");
    FILE *to = create_file("out\\file");
    ASSERT_TRUE(from && to);
    File_Source other;
    EXPECT_EQ(copy_data(File_Source_Open(&other, from), to, 1 << 18, nullptr), 0u);
    EXPECT_EQ(ftello(from), 0);
    fclose(from);
    ASSERT_EQ(fclose(to), 0);
    EXPECT_EQ(read("out/file"), "");
}

// A checked content that the archive does not hold whole: nothing is
// reported moved and the output is as before, so that the walk's own
// reads meet the end and the check sees every byte it writes.  Unchecked,
// the kernel's part stands, as before.
TEST_F(Posix_World_Test, CopyDataOfAContentCutShort)
{
    const std::string content = random_bytes(300000);
    write("archive", content);
    ASSERT_EQ(make_directory("out"), 0);
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        FILE *from = Posix_Open_File(nullptr, "archive");
        FILE *to = create_file("out\\file");
        ASSERT_TRUE(from && to);
        fputs("HEAD", to);
        dword crc = 0;
        const Content_Size moved = copy_data(from, to, 400000, checked ? &crc : nullptr);
        const long position = ftell(from);
        fclose(from);
        ASSERT_EQ(fclose(to), 0);
        if (checked) {
            EXPECT_EQ(moved, 0u);
            EXPECT_EQ(crc, 0u);
            EXPECT_EQ(position, 0);
            EXPECT_EQ(read("out/file"), "HEAD");
        } else {
            EXPECT_EQ(moved, content.size());
            EXPECT_TRUE(read("out/file") == "HEAD" + content);
        }
    }
}

}  // namespace

namespace {

// Below the record's directory, a directory that is there already is
// taken as it is; anything else of that name is not.
TEST_F(Posix_World_Test, ExistingDirectoriesBelowTheRecord)
{
    fs::create_directory("old");
    EXPECT_EQ(make_directory("old"), -1) << "the record's own directory must be new";
    ASSERT_EQ(make_directory("new"), 0);
    EXPECT_EQ(make_directory("new\\sub"), 0);
    EXPECT_EQ(make_directory("new\\sub"), 1) << "made before: a directory";
    write("new/file", "x");
    EXPECT_EQ(make_directory("new\\file"), -1) << "a file of that name";
    fs::create_directory("elsewhere");
    fs::create_directory_symlink("../elsewhere", "new/link");
    EXPECT_EQ(make_directory("new\\link"), -1) << "a symbolic link to a directory";
    EXPECT_EQ(make_directory("new\\link\\x"), -1) << "nothing through the link";
    EXPECT_TRUE(fs::is_empty("elsewhere"));
}

// The stored bits less the creation mask, set once the content is written,
// so that a file stored without its write bit still gets its content.
TEST_F(Posix_World_Test, ModesSetAtTheClose)
{
    const mode_t previous = umask(027);
    ASSERT_EQ(make_directory("out"), 0);
    struct Case {
        const char *name;
        unsigned stored;
        unsigned expected;
    };
    for (const Case &c : {Case{"out\\run.sh", 0755, 0750}, Case{"out\\open", 0777, 0750},
                          Case{"out\\ro", 0444, 0440}, Case{"out\\private", 0600, 0600},
                          Case{"out\\default", QELPAK_MODE_ABSENT, 0640}}) {
        SCOPED_TRACE(c.name);
        FILE *fp = create_file(c.name);
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite("content", 1, 7, fp), 7u);
        EXPECT_EQ(close_file(fp, c.name, c.stored), 0);
        std::string host = c.name;
        host[3] = '/';
        struct stat st {};
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(read(host), "content");
    }
    umask(previous);
}

}  // namespace
