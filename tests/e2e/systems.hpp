// What the tests of a folder made by `qelpak create --target SYSTEM` and
// run on that system share: the folder, the messages of its extraction on
// the Linux stub of this host, and the comparison of what the run left.
#pragma once

#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qelpak::e2e {

// Subfolders, an empty directory, a name outside ASCII, a content large
// enough for the Linux stubs' kernel copy, an executable and a read-only
// file.
inline fs::path make_payload(const fs::path &root)
{
    std::string big;
    for (int k = 0; k < 300000; ++k)
        big += static_cast<char>(k * 31 % 253);
    const fs::path app = root / "App";
    for (const char *folder : {"bin", "data", "docs", "empty"})
        fs::create_directories(app / folder);
    write_bytes(app / "README.txt", "read me\n");
    write_bytes(app / "bin/start.sh", "#!/bin/sh\necho started\n");
    write_bytes(app / "data/big.bin", big);
    write_bytes(app / "docs/R\xc3\xa9sum\xc3\xa9.txt", "cv\n");
    write_bytes(app / "locked.txt", "keep\n");
    fs::permissions(app / "bin/start.sh", fs::perms(0755));
    fs::permissions(app / "locked.txt", fs::perms(0444));
    return app;
}

inline const std::string expected_messages = lines({
    "Creating directory: App",
    "Extracting: App\\README.txt",
    "Creating directory: App\\bin",
    "Extracting: App\\bin\\start.sh",
    "Creating directory: App\\data",
    "Extracting: App\\data\\big.bin",
    "Creating directory: App\\docs",
    "Extracting: App\\docs\\R\xc3\xa9sum\xc3\xa9.txt",
    "Extracting: App\\locked.txt",
    "Creating directory: App\\empty",
    "Done",
});

// What the run left, compared with the folder itself; `modes` where the
// system keeps permission bits, else only whether a file is read-only.
inline void expect_same_folder(const fs::path &made, const fs::path &original, bool modes)
{
    Tree expected = snapshot(original);
    Tree actual = snapshot(made);
    for (auto *tree : {&expected, &actual})
        for (auto &[path, node] : *tree) {
            if (node.kind == Node::Kind::directory)
                node.mode.reset();
            else if (!modes && node.mode)
                node.mode = (*node.mode & 0222) ? 0666u : 0444u;
        }
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
}

// Makes the payload into `file` for `target` with the stub qelpak carries,
// has verify vouch for it, and puts a copy with an execute bit in `work`.
class MadeFor : public ::testing::Test {
  protected:
    // `options` go to create before the file's name ("--compression=best").
    void make(const std::string &target, const std::string &file, const std::vector<std::string> &options = {})
    {
        const fs::path app = make_payload(root.path());
        std::vector<std::string> args = {"create", "--target", target};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file, "App"});
        const Outcome made = qelpak(args, root.path());
        ASSERT_EQ(made.status, 0) << made.err;
        const Outcome verified = qelpak({"verify", file}, root.path());
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        fs::create_directory(work);
        fs::copy_file(root / file, work / file);
        fs::permissions(work / file, fs::perms(0755));
    }
    TempDir root;
    const fs::path work = root / "work";
};

}  // namespace qelpak::e2e
