// The walk fuzzer's in-memory disk: how each system resolves a name, and
// what the disk refuses, since every verdict of the fuzzer rests on them.
#include "memory_disk.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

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

}  // namespace
