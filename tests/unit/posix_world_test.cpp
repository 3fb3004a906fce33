// The POSIX host layer, on a scratch directory of its own: what it makes,
// what it refuses, and that a refused file is left as it was.
#include "format/checksum.h"
#include "platform/posix/posix_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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

    // Writes through a file the world opened for `name` and closes it,
    // kept.
    bool put(FILE *fp, const char *name, const std::string &content)
    {
        const bool written = fwrite(content.data(), 1, content.size(), fp) == content.size();
        return close_file(fp, name, QELPAK_MODE_ABSENT) == 0 && written;
    }

    int make_directory(const char *name) { return Posix_Make_Directory(&world_.base, name); }
    FILE *create_file(const char *name) { return Posix_Create_File(&world_.base, name); }
    int close_file(FILE *fp, const char *name, unsigned mode, const Entry_Time *time = nullptr, int keep = 1)
    {
        const File_Attributes attributes{mode, time};
        return Posix_Close_File(&world_.base, fp, name, &attributes, keep);
    }
    int make_link(const char *name, const char *target, const Entry_Time *time = nullptr)
    {
        return Posix_Make_Link(&world_.base, name, target, time);
    }
    int make_hard_link(const char *name, const char *existing)
    {
        const File_Attributes attributes{QELPAK_MODE_ABSENT, nullptr};
        return Posix_Make_Hard_Link(&world_.base, name, existing, &attributes);
    }
    int set_directory_time(const char *name, const Entry_Time &time)
    {
        return Posix_Set_Directory_Time(&world_.base, name, &time);
    }
    World *world() { return &world_.base; }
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
    EXPECT_TRUE(put(fp, "out\\new.bin", std::string("a\0b", 3)));
    EXPECT_EQ(read("out/new.bin"), std::string("a\0b", 3));

    fp = create_file("out/slash.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "out/slash.txt", "s"));
    EXPECT_EQ(read("out/slash.txt"), "s");
}

TEST_F(Posix_World_Test, ReplacesAnExistingFile)
{
    ASSERT_EQ(make_directory("out"), 0);
    write("out/old.txt", "a much longer old content");
    FILE *fp = create_file("out\\old.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "out\\old.txt", "new"));
    EXPECT_EQ(read("out/old.txt"), "new");
}

TEST_F(Posix_World_Test, SubdirectoriesInsideItsDirectory)
{
    ASSERT_EQ(make_directory("out"), 0);
    ASSERT_EQ(make_directory("out\\sub"), 0);
    ASSERT_EQ(make_directory("out\\sub\\deeper"), 0);
    FILE *fp = create_file("out\\sub\\deeper\\f.txt");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "out\\sub\\deeper\\f.txt", "deep"));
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
    EXPECT_TRUE(put(fp, "out\\a.txt", "held"));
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
            ASSERT_EQ(close_file(to, "out\\file", 0644), 0);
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
        ASSERT_EQ(close_file(to, "out\\file", 0644), 0);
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
    ASSERT_EQ(close_file(to, "out\\file", 0644), 0);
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
    ASSERT_EQ(close_file(to, "out\\file", 0644), 0);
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
        ASSERT_EQ(close_file(to, "out\\file", 0644), 0);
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

namespace {

// The names in `dir` that only a temporary can have (a control byte).
std::vector<std::string> temporaries(const fs::path &dir)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            found.push_back(name);
    }
    return found;
}

struct timespec mtime_of(const char *path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path, &st), 0) << path;
    return st.st_mtim;
}

// What is at an entry's name before a file, a link or a hard link takes
// it: what may be replaced is, whole; everything else is refused and left
// exactly as it was, and no temporary stays in either case.  Run as root,
// the read-only file is refused all the same.
TEST_F(Posix_World_Test, WhatIsAtTheNameBeforehand)
{
    enum Thing { NOTHING, FILE_THERE, READ_ONLY, DIRECTORY, FIFO, LINK_OUTSIDE, SECOND_NAME };
    enum Operation { CREATE, LINK, HARD_LINK };
    struct Case {
        Thing thing;
        bool replaced[3];  // by create_file, make_link, make_hard_link
    };
    const Case cases[] = {
        {NOTHING, {true, true, true}},          {FILE_THERE, {true, true, true}},
        {READ_ONLY, {false, false, false}},     {DIRECTORY, {false, false, false}},
        {FIFO, {false, false, false}},          {LINK_OUTSIDE, {false, true, false}},
        {SECOND_NAME, {false, false, false}},
    };
    write("outside.txt", "outside");
    ASSERT_EQ(make_directory("out"), 0);
    write("out/source", "source content");
    int number = 0;
    for (const Case &c : cases) {
        for (const Operation operation : {CREATE, LINK, HARD_LINK}) {
            const std::string host = "out/n" + std::to_string(number++);
            const std::string stored = "out\\" + host.substr(4);
            SCOPED_TRACE(host + ": thing " + std::to_string(c.thing) + ", operation " + std::to_string(operation));
            switch (c.thing) {
            case NOTHING:
                break;
            case FILE_THERE:
                write(host, "old");
                break;
            case READ_ONLY:
                write(host, "old");
                chmod(host.c_str(), 0444);
                break;
            case DIRECTORY:
                fs::create_directory(host);
                break;
            case FIFO:
                ASSERT_EQ(mkfifo(host.c_str(), 0666), 0);
                break;
            case LINK_OUTSIDE:
                fs::create_symlink("../outside.txt", host);
                break;
            case SECOND_NAME:
                write(host, "old");
                fs::create_hard_link(host, host + ".other");
                break;
            }
            const auto type_before = fs::symlink_status(host).type();
            bool made = false;
            if (operation == CREATE) {
                FILE *fp = create_file(stored.c_str());
                made = fp && put(fp, stored.c_str(), "new");
            } else if (operation == LINK) {
                made = make_link(stored.c_str(), "source") == 0;
            } else {
                made = make_hard_link(stored.c_str(), "out\\source") == 0;
            }
            EXPECT_EQ(made, c.replaced[operation]);
            if (made && operation == CREATE) {
                EXPECT_EQ(read(host), "new");
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(host)));
            } else if (made && operation == LINK) {
                EXPECT_TRUE(fs::is_symlink(host));
                EXPECT_EQ(fs::read_symlink(host), "source");
            } else if (made) {
                EXPECT_TRUE(fs::equivalent(host, "out/source"));
            } else {
                EXPECT_EQ(fs::symlink_status(host).type(), type_before);
                if (c.thing == READ_ONLY || c.thing == SECOND_NAME) {
                    EXPECT_EQ(read(host), "old");
                }
            }
            EXPECT_EQ(read("outside.txt"), "outside");
            EXPECT_EQ(read("out/source"), "source content");
            EXPECT_EQ(temporaries("out"), std::vector<std::string>{});
        }
    }
}

// A file closed with keep 0 (its content failed its check) is removed:
// one that replaces another is written beside it, and the old one keeps
// its bytes; one of a new name is gone from it.
TEST_F(Posix_World_Test, ADroppedFileLeavesTheOldOne)
{
    ASSERT_EQ(make_directory("out"), 0);
    ASSERT_EQ(make_directory("out\\sub"), 0);
    write("out/sub/old.txt", "old bytes");
    for (const char *name : {"out\\sub\\old.txt", "out\\sub\\new.txt"}) {
        SCOPED_TRACE(name);
        const bool replacing = std::string(name).find("old") != std::string::npos;
        FILE *fp = create_file(name);
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fputs("half of a bad content", fp), 1);
        EXPECT_EQ(temporaries("out/sub").size(), replacing ? 1u : 0u);
        EXPECT_EQ(close_file(fp, name, 0644, nullptr, 0), 0);
        EXPECT_EQ(temporaries("out/sub"), std::vector<std::string>{});
    }
    EXPECT_EQ(read("out/sub/old.txt"), "old bytes");
    EXPECT_FALSE(fs::exists(fs::symlink_status("out/sub/new.txt")));
}

// The stored time to the nanosecond, before 1970 and past 2038 too, with
// the mode; a link gets its own time and its target keeps its own.
TEST_F(Posix_World_Test, TimesToTheNanosecond)
{
    ASSERT_EQ(make_directory("out"), 0);
    const Entry_Time times[] = {{1700000000, 123456789}, {-86400 * 365, 999999999}, {4102444800, 1}, {0, 0}};
    int number = 0;
    for (const Entry_Time &time : times) {
        const std::string name = "out\\t" + std::to_string(number++);
        SCOPED_TRACE(name);
        FILE *fp = create_file(name.c_str());
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fputs("timed", fp), 1);
        ASSERT_EQ(close_file(fp, name.c_str(), 0640, &time), 0);
        const std::string host = "out/" + name.substr(4);
        const struct timespec got = mtime_of(host.c_str());
        EXPECT_EQ(got.tv_sec, time.seconds);
        EXPECT_EQ(got.tv_nsec, static_cast<long>(time.nanoseconds));
        EXPECT_EQ(fs::status(host).permissions() & fs::perms::mask, fs::perms(0640));
    }

    const struct timespec target_before = mtime_of("out/t0");
    const Entry_Time link_time{1600000000, 42};
    ASSERT_EQ(make_link("out\\link", "t0", &link_time), 0);
    const struct timespec own = mtime_of("out/link");
    EXPECT_EQ(own.tv_sec, link_time.seconds);
    EXPECT_EQ(own.tv_nsec, 42);
    const struct timespec target_after = mtime_of("out/t0");
    EXPECT_EQ(target_after.tv_sec, target_before.tv_sec);
    EXPECT_EQ(target_after.tv_nsec, target_before.tv_nsec);
}

// Links as stored: '\' separators become '/', the target is never made
// or opened, and a hard link is the same file.
TEST_F(Posix_World_Test, LinksAsStored)
{
    ASSERT_EQ(make_directory("out"), 0);
    ASSERT_EQ(make_directory("out\\lib"), 0);
    write("out/lib/libx.so.1", "library");
    EXPECT_EQ(make_link("out\\lib\\libx.so", "libx.so.1"), 0);
    EXPECT_EQ(make_link("out\\lib\\up", "..\\lib\\libx.so.1"), 0);
    EXPECT_EQ(make_link("out\\lib\\dangling", "absent"), 0);
    EXPECT_EQ(fs::read_symlink("out/lib/up"), "../lib/libx.so.1");
    EXPECT_EQ(read("out/lib/up"), "library");
    EXPECT_FALSE(fs::exists("out/lib/absent"));

    EXPECT_EQ(make_hard_link("out\\second", "out\\lib\\libx.so.1"), 0);
    EXPECT_TRUE(fs::equivalent("out/second", "out/lib/libx.so.1"));
    EXPECT_EQ(fs::hard_link_count("out/second"), 2u);
    EXPECT_NE(make_hard_link("out\\third", "out\\absent"), 0);
    // A hard link of a file to its own name changes nothing.
    write("out/self", "self");
    EXPECT_EQ(make_hard_link("out\\self", "out\\self"), 0);
    EXPECT_EQ(fs::hard_link_count("out/self"), 1u);
    EXPECT_EQ(make_link("out\\lib", "x"), -1) << "never over a directory";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status("out/lib")));
    EXPECT_EQ(temporaries("out"), std::vector<std::string>{});
    EXPECT_EQ(temporaries("out/lib"), std::vector<std::string>{});
}

// A directory's time, set on the directory held: a symbolic link planted
// on the way or in its place is never followed.
TEST_F(Posix_World_Test, DirectoryTimesThroughNoLink)
{
    const Entry_Time time{1234567890, 5};
    fs::create_directory("elsewhere");
    fs::create_directory("elsewhere/inner");
    const struct timespec elsewhere = mtime_of("elsewhere"), inner = mtime_of("elsewhere/inner");
    ASSERT_EQ(make_directory("out"), 0);
    ASSERT_EQ(make_directory("out\\a"), 0);
    ASSERT_EQ(make_directory("out\\a\\b"), 0);
    fs::create_directory_symlink("../elsewhere", "out/way");
    fs::create_directory_symlink("../elsewhere", "out/a/last");

    EXPECT_NE(set_directory_time("out\\way\\inner", time), 0);
    EXPECT_NE(set_directory_time("out\\a\\last", time), 0);
    EXPECT_NE(set_directory_time("out\\missing", time), 0);
    EXPECT_EQ(mtime_of("elsewhere").tv_sec, elsewhere.tv_sec);
    EXPECT_EQ(mtime_of("elsewhere/inner").tv_sec, inner.tv_sec);

    for (const char *name : {"out\\a\\b", "out\\a", "out"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(set_directory_time(name, time), 0);
        std::string host = name;
        std::replace(host.begin(), host.end(), '\\', '/');
        const struct timespec got = mtime_of(host.c_str());
        EXPECT_EQ(got.tv_sec, time.seconds);
        EXPECT_EQ(got.tv_nsec, 5);
    }
}

// The room free here, as df sees it (bytes for the user, free names).
TEST_F(Posix_World_Test, FreeSpaceAgreesWithDf)
{
    Free_Space space{};
    ASSERT_EQ(Posix_Free_Space(world(), &space), 0);
    FILE *df = popen("df -B1 --output=avail,iavail . | tail -1", "r");
    ASSERT_NE(df, nullptr);
    unsigned long long bytes = 0, files = 0;
    const int got = fscanf(df, "%llu %llu", &bytes, &files);
    pclose(df);
    ASSERT_GE(got, 1) << "df gave nothing";
    EXPECT_GT(space.block, 0u);
    // Others write to this file system meanwhile.
    const unsigned long long slack = 256ull << 20;
    EXPECT_LT(space.bytes > bytes ? space.bytes - bytes : bytes - space.bytes, slack);
    if (got == 2 && files > 0) {
        EXPECT_LT(space.files > files ? space.files - files : files - space.files, 100000u);
    }
}

// With update the record's directory may exist, and every existing
// directory taken must be the run's user's and writable by nobody else.
TEST_F(Posix_World_Test, UpdateTakesOnlyDirectoriesOfTheUser)
{
    fs::create_directory("app");
    fs::create_directory("app/mine");
    fs::create_directory("app/shared");
    chmod("app/shared", 0775);
    fs::create_directory("app/foreign");
    fs::create_directory("other");
    chmod("other", 0757);
    fs::create_directory_symlink("app", "alias");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown("app/foreign", 65534, 65534), 0);
    }

    EXPECT_EQ(make_directory("app"), -1) << "without --update";
    world()->update = 1;
    EXPECT_EQ(make_directory("alias"), -1) << "a link is no directory";
    EXPECT_EQ(make_directory("other"), -1) << "writable by others";
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(make_directory("app"), 1);
    EXPECT_EQ(make_directory("app\\mine"), 1);
    EXPECT_EQ(make_directory("app\\new"), 0);
    EXPECT_EQ(make_directory("app\\shared"), -1) << "group-writable";
    EXPECT_EQ(errno, EPERM);
    if (root) {
        EXPECT_EQ(make_directory("app\\foreign"), -1) << "another owner";
        EXPECT_EQ(errno, EPERM);
    }
    FILE *fp = create_file("app\\mine\\f");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(put(fp, "app\\mine\\f", "in place"));
    EXPECT_EQ(read("app/mine/f"), "in place");
}

// A signal that ends the process while a file is being written (the child
// below, stopped mid-write) takes the file with it, a temporary beside the
// old file of its name or the new file under its own, and the name keeps
// what it held; a signal that was ignored stays ignored.
TEST_F(Posix_World_Test, ASignalLeavesNoTemporary)
{
    struct Case {
        int sig;
        bool ignored;  // by the parent, before the start
        const char *name;
    };
    std::vector<Case> cases;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM})
        for (const char *name : {"out\\old", "out\\new"})
            cases.push_back({sig, false, name});
    cases.push_back({SIGHUP, true, "out\\old"});
    cases.push_back({SIGHUP, true, "out\\new"});

    ASSERT_EQ(make_directory("out"), 0);
    write("out/old", "old bytes");
    for (const Case &c : cases) {
        const bool replacing = std::string(c.name) == "out\\old";
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored, " : ", ") + c.name);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            if (c.ignored)
                signal(c.sig, SIG_IGN);
            Posix_Catch_Signals();
            FILE *fp = create_file(c.name);
            if (!fp || fputs("half of the new bytes", fp) < 0 || fflush(fp) != 0)
                _exit(2);
            if (::write(ready[1], "w", 1) != 1)
                _exit(3);
            for (int k = 0; k < 100; k++)
                usleep(10000);  // a signal ends this first
            _exit(c.ignored && close_file(fp, c.name, 0644, nullptr, 0) == 0 ? 0 : 4);
        }
        close(ready[1]);
        char byte = 0;
        const bool written = ::read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        EXPECT_TRUE(written);
        EXPECT_EQ(temporaries("out").size(), written && replacing ? 1u : 0u) << "beside the old file";
        EXPECT_EQ(fs::exists(fs::symlink_status("out/new")), written && !replacing) << "under its own name";
        kill(child, c.sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        }
        EXPECT_EQ(temporaries("out"), std::vector<std::string>{});
        EXPECT_EQ(read("out/old"), "old bytes");
        EXPECT_FALSE(fs::exists(fs::symlink_status("out/new")));
    }
}

}  // namespace
