// The walk fuzzer's in-memory disk: how each system resolves a name, and
// what the disk refuses, since every verdict of the fuzzer rests on them.
#include "memory_disk.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using qelpak::fuzz::MemoryDisk;
using qelpak::fuzz::System;

namespace {

struct Resolved {
    System system;
    const char *name;
    // The key ('/' between components); null: it escapes.
    const char *key;
    bool refused;
};

const Resolved resolved_names[] = {
    {System::linux_host, "d\\a/./b", "d/a/b", false},
    {System::linux_host, "d/A", "d/A", false},
    {System::linux_host, "d/../..", nullptr, false},
    {System::linux_host, "d/. .", "d/. .", false},
    {System::windows, "d\\Abc. .", "D/ABC", false},
    {System::windows, "d\\a:b", nullptr, false},
    {System::windows, "d\\con.txt", nullptr, false},
    {System::windows, "d\\a?b", "D/A?B", true},
    {System::dos, "d\\longfilename.text", "D/LONGFILE.TEX", false},
    {System::dos, "d\\a b.c d", "D/AB.CD", false},
    {System::dos, "d\\ ..", "", false},
    {System::dos, "d\\..\\..", nullptr, false},
    {System::dos, "d\\. ...", nullptr, false},
    {System::dos, "d\\ aux.x", nullptr, false},
    {System::dos, "d\\.profile", "D/.PRO", false},
    {System::dos, "d\\a.b.c", "D/A.B.C", true},
    {System::dos, "d\\a.", "D/A", false},
    {System::dos, "d\\a]", "D/A]", true},
};

TEST(MemoryDisk, ResolvesNamesAsEachSystemDoes)
{
    for (const Resolved &c : resolved_names) {
        SCOPED_TRACE(std::string(qelpak::fuzz::system_name(c.system)) + " " + c.name);
        bool refused = false;
        const auto components = qelpak::fuzz::resolve(c.system, c.name, &refused);
        ASSERT_EQ(components.has_value(), c.key != nullptr);
        if (!components)
            continue;
        std::string key;
        for (const std::string &component : *components)
            key += (key.empty() ? "" : "/") + component;
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(refused, c.refused);
    }
}

// Creates `name` on `disk` with `content` and `mode`; false where refused.
bool write(MemoryDisk &disk, const char *name, const std::string &content, unsigned mode)
{
    FILE *file = disk.base.create_file(&disk.base, name);
    if (!file)
        return false;
    std::fwrite(content.data(), 1, content.size(), file);
    const File_Attributes attributes{mode, nullptr};
    return disk.base.close_file(&disk.base, file, name, &attributes, 1) == 0;
}

TEST(MemoryDisk, KeepsWhatEachSystemKeeps)
{
    MemoryDisk linux_disk(System::linux_host, "");
    World *world = &linux_disk.base;
    ASSERT_EQ(world->make_directory(world, "d"), 0);
    EXPECT_EQ(world->make_directory(world, "d/sub"), 0);
    EXPECT_EQ(world->make_directory(world, "d/sub"), 1);
    EXPECT_EQ(world->make_directory(world, "d/x/y"), -1) << "a missing parent";
    EXPECT_TRUE(write(linux_disk, "d/a", "one", 0644));
    EXPECT_TRUE(write(linux_disk, "d/a", "two", 0464)) << "a writable file is replaced";
    EXPECT_FALSE(write(linux_disk, "d/a", "three", 0644)) << "no owner's write bit: read-only";
    EXPECT_EQ(linux_disk.nodes.at("d/a").bytes, "two");
    EXPECT_FALSE(write(linux_disk, "d/sub", "x", QELPAK_MODE_ABSENT)) << "a directory is no file";
    EXPECT_EQ(world->make_directory(world, "d/a"), -1) << "a file is no directory";
    EXPECT_TRUE(linux_disk.escape.empty());
    EXPECT_FALSE(write(linux_disk, "e/a", "x", QELPAK_MODE_ABSENT));
    EXPECT_NE(linux_disk.escape.find("outside the announced directory"), std::string::npos);

    MemoryDisk windows_disk(System::windows, "");
    world = &windows_disk.base;
    ASSERT_EQ(world->make_directory(world, "d"), 0);
    EXPECT_TRUE(write(windows_disk, "d/a", "one", 0464)) << "someone may write it";
    EXPECT_TRUE(write(windows_disk, "D/A", "two", 0444));
    EXPECT_FALSE(write(windows_disk, "d/a", "three", 0644)) << "read-only, in any case";
    EXPECT_EQ(windows_disk.nodes.at("D/A").bytes, "two");

    MemoryDisk dos_disk(System::dos, "");
    world = &dos_disk.base;
    ASSERT_EQ(world->make_directory(world, "d"), 0);
    EXPECT_FALSE(write(dos_disk, "d/. ./x", "x", QELPAK_MODE_ABSENT));
    EXPECT_NE(dos_disk.escape.find("climbs"), std::string::npos);

    // 64 bytes from the root's backslash, counted as DOS keeps the names:
    // "\D" and six levels of "\DIRECTOR" make 56, "\A.TXT" then 62.
    std::string deep = "d";
    for (int level = 0; level < 6; ++level) {
        deep += "/directory";
        ASSERT_EQ(world->make_directory(world, deep.c_str()), 0) << deep;
    }
    EXPECT_TRUE(write(dos_disk, (deep + "/a.txt").c_str(), "x", QELPAK_MODE_ABSENT));
    EXPECT_TRUE(write(dos_disk, (deep + "/abc.txt").c_str(), "x", QELPAK_MODE_ABSENT)) << "64 bytes";
    EXPECT_FALSE(write(dos_disk, (deep + "/abcd.txt").c_str(), "x", QELPAK_MODE_ABSENT)) << "65";
    EXPECT_EQ(world->make_directory(world, (deep + "/abcdefgh").c_str()), -1) << "66";
}


// Writes `name` and closes it with `keep`; false where refused.
bool write_kept(MemoryDisk &disk, const char *name, const std::string &content, int keep)
{
    FILE *file = disk.base.create_file(&disk.base, name);
    if (!file)
        return false;
    std::fwrite(content.data(), 1, content.size(), file);
    const Entry_Time time{1000, 5};
    const File_Attributes attributes{0644, &time};
    return disk.base.close_file(&disk.base, file, name, &attributes, keep) == 0;
}

TEST(MemoryDisk, FilesNotKeptLinksAndHardLinks)
{
    MemoryDisk disk(System::linux_host, "");
    World *world = &disk.base;
    ASSERT_EQ(world->make_directory(world, "d"), 0);
    ASSERT_TRUE(write_kept(disk, "d/a", "one", 1));
    EXPECT_EQ(disk.nodes.at("d/a").time->nanoseconds, 5u);
    EXPECT_TRUE(write_kept(disk, "d/a", "two", 0));
    EXPECT_EQ(disk.nodes.at("d/a").bytes, "one") << "a file not kept leaves the earlier one";
    EXPECT_TRUE(write_kept(disk, "d/b", "x", 0));
    EXPECT_EQ(disk.nodes.count("d/b"), 0u) << "and nothing where there was nothing";

    const File_Attributes plain{0644, nullptr};
    EXPECT_EQ(world->make_hard_link(world, "d/h", "d/a", &plain), 0);
    EXPECT_EQ(disk.names_of(disk.nodes.at("d/a").inode), 2u);
    EXPECT_FALSE(write_kept(disk, "d/h", "three", 1)) << "a file of two names is never rewritten";
    EXPECT_NE(world->make_hard_link(world, "d/i", "d/b", &plain), 0) << "no such file";
    EXPECT_NE(world->make_hard_link(world, "d/a", "d/a", &plain), 0);

    const Entry_Time time{7, 0};
    EXPECT_EQ(world->make_link(world, "d/l", ".", &time), 0);
    EXPECT_TRUE(disk.nodes.at("d/l").link);
    EXPECT_FALSE(write_kept(disk, "d/l/x", "x", 1)) << "never through a link";
    EXPECT_EQ(world->make_directory(world, "d/l"), -1);
    EXPECT_EQ(world->make_link(world, "d/a", "l", nullptr), 0) << "a link replaces a file";
    EXPECT_NE(world->make_link(world, "d", "x", nullptr), 0) << "never a directory";
    EXPECT_TRUE(disk.link_escape().empty());

    EXPECT_EQ(world->set_directory_time(world, "d", &time), 0);
    EXPECT_NE(world->set_directory_time(world, "d/h", &time), 0) << "a file";
    EXPECT_NE(world->set_directory_time(world, "d/none", &time), 0);

    MemoryDisk windows(System::windows, "");
    world = &windows.base;
    ASSERT_EQ(world->make_directory(world, "d"), 0);
    ASSERT_TRUE(write_kept(windows, "d/a", "one", 1));
    EXPECT_EQ(world->make_link(world, "d/l", "A", nullptr), 0) << "a copy of a file the run made";
    EXPECT_EQ(windows.nodes.at("D/L").bytes, "one");
    EXPECT_NE(world->make_link(world, "d/m", "none", nullptr), 0) << "no copy of nothing";
    EXPECT_EQ(world->make_hard_link(world, "d/h", "d/a", &plain), 0);
    EXPECT_TRUE(write_kept(windows, "d/h", "two", 1)) << "a copy is a file of its own";
    EXPECT_EQ(windows.nodes.at("D/A").bytes, "one");

    MemoryDisk dos(System::dos, "");
    EXPECT_EQ(dos.base.make_link, nullptr);
    EXPECT_EQ(dos.base.make_hard_link, nullptr);
}

// The system follows every link a user opens: where a chain of them leads
// outside the record's directory, the disk says so.
TEST(MemoryDisk, FollowsChainsOfLinksToWhereTheyLead)
{
    const struct {
        std::vector<std::pair<const char *, const char *>> links;
        bool escapes;
    } cases[] = {
        {{{"d/l", "a/b"}}, false},
        {{{"d/s/l", "../x"}}, false},
        {{{"d/l", ".."}}, true},
        {{{"d/l", "/etc"}}, true},
        {{{"d/s/l", "../../x"}}, true},
        {{{"d/l1", "."}, {"d/l2", "l1/.."}}, true},  // through l1 to d, then above
        {{{"d/s/l1", ".."}, {"d/l2", "s/l1/x"}}, false},
        {{{"d/s/l1", ".."}, {"d/l2", "s/l1/.."}}, true},
        {{{"d/l1", "l2"}, {"d/l2", "l1"}}, false},  // a loop leads nowhere
    };
    for (const auto &c : cases) {
        MemoryDisk disk(System::linux_host, "");
        World *world = &disk.base;
        ASSERT_EQ(world->make_directory(world, "d"), 0);
        ASSERT_EQ(world->make_directory(world, "d/s"), 0);
        std::string shown;
        for (const auto &[name, target] : c.links) {
            ASSERT_EQ(world->make_link(world, name, target, nullptr), 0);
            shown += std::string(name) + " -> " + target + "; ";
        }
        EXPECT_EQ(!disk.link_escape().empty(), c.escapes) << shown;
    }
}

}  // namespace
