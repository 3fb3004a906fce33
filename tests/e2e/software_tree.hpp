// A real software tree for the end-to-end tests: relative symbolic links
// (to a file, to a folder, a chain of library names, one into a sibling
// folder), a hard-linked pair, old and new modification times with
// nanoseconds, a directory with a time of its own, a version-control folder
// to leave out and an empty folder; and the comparison of what a run made
// of it with the tree itself, down to link targets, inodes and times.
#pragma once

#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qelpak::e2e {

struct Stamp {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    bool operator==(const Stamp &) const = default;
};

inline std::string describe(const Stamp &t)
{
    return std::to_string(t.seconds) + "." + std::to_string(t.nanoseconds) + "s";
}

inline void PrintTo(const Stamp &t, std::ostream *os) { *os << describe(t); }

// Sets the modification time of `path` itself (never what a link points
// to); the access time is set alike.
inline void set_time(const fs::path &path, Stamp t)
{
    const timespec both[2] = {{static_cast<time_t>(t.seconds), t.nanoseconds},
                              {static_cast<time_t>(t.seconds), t.nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
}

struct Status {
    struct stat st {};
    bool found = false;
    Stamp time() const { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }
};

inline Status status_of(const fs::path &path)
{
    Status s;
    s.found = ::lstat(path.c_str(), &s.st) == 0;
    return s;
}

// Every name in `dir`, whatever bytes it holds (a temporary's control
// bytes included), "." and ".." aside.
inline std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Names below `root` (any depth) that hold a control byte: what no entry
// name can be, so a temporary left behind.
inline std::vector<std::string> control_byte_names(const fs::path &root)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const unsigned char c : name)
            if (c < 0x20 || c == 0x7F) {
                found.push_back(printable(it->path().lexically_relative(root).string()));
                break;
            }
    }
    return found;
}

// 1990-06-15 12:34:56 UTC and a moment of 2026, each with nanoseconds.
inline constexpr Stamp old_time{645453296, 987654321};
inline constexpr Stamp new_time{1796000000, 123456789};
inline constexpr Stamp doc_time{1500000000, 500000000};
inline constexpr Stamp tree_time{1700000000, 1};

// The tree, as folder `app` under the root it is made in.
struct SoftwareTree {
    fs::path root;
    fs::path app;

    // For Windows every link points to a regular file of the tree (a
    // Windows run may have to make it as a copy): no link to a folder, and
    // the library's names each point to the file itself.
    bool for_windows;

    explicit SoftwareTree(const fs::path &where, bool windows = false)
        : root(where), app(where / "app"), for_windows(windows)
    {
        make_file("bin/tool", "#!/bin/sh\necho tool\n", 0755);
        link_hard("bin/tool", "bin/tool-hard");
        make_link("tool", "bin/run");
        make_file("lib/libfoo.so.1.2.3", pattern(70000), 0644);
        if (!windows)
            make_link("libfoo.so.1.2.3", "lib/libfoo.so.1");
        make_link(windows ? "libfoo.so.1.2.3" : "libfoo.so.1", "lib/libfoo.so");
        make_link("../share/x", "lib/x");
        make_file("share/doc/README", "documentation\n", 0644);
        make_file("share/x", "shared\n", 0600);
        if (!windows)
            make_link("share/doc", "docs");
        make_file("old.txt", "from 1990\n", 0644);
        make_file("new.txt", "from 2026\n", 0644);
        fs::create_directories(app / "empty");
        make_file(".git/HEAD", "ref: refs/heads/main\n", 0644);
        make_file(".git/objects/ab/cdef", "object", 0444);
        // Times last, the directories' after their contents, deepest first.
        for (const char *name : {"bin/tool", "lib/libfoo.so.1.2.3", "share/doc/README", "share/x"})
            set_time(app / name, tree_time);
        for (const char *name : {"bin/run", "lib/libfoo.so.1", "lib/libfoo.so", "lib/x", "docs"})
            if (fs::is_symlink(app / name))
                set_time(app / name, Stamp{tree_time.seconds + 60, 250});
        set_time(app / "old.txt", old_time);
        set_time(app / "new.txt", new_time);
        for (const char *name : {"empty", "bin", "lib", "share"})
            set_time(app / name, Stamp{tree_time.seconds - 3600, 42});
        set_time(app / "share/doc", doc_time);
        set_time(app, Stamp{tree_time.seconds - 7200, 999999999});
    }

    // What the Linux stub prints extracting it: the regular files and the
    // hard link in byte order of their stored names, the empty directory
    // before the first symbolic link, and then the links in their order.
    // The tree made for Windows holds neither app\docs nor
    // app\lib\libfoo.so.1.
    std::string messages(const std::string &first = "Creating directory: app") const
    {
        std::vector<std::string> said = {first,
                                         "Creating directory: app\\bin",
                                         "Extracting: app\\bin\\tool",
                                         "Extracting: app\\bin\\tool-hard",
                                         "Creating directory: app\\lib",
                                         "Extracting: app\\lib\\libfoo.so.1.2.3",
                                         "Extracting: app\\new.txt",
                                         "Extracting: app\\old.txt",
                                         "Creating directory: app\\share",
                                         "Creating directory: app\\share\\doc",
                                         "Extracting: app\\share\\doc\\README",
                                         "Extracting: app\\share\\x",
                                         "Creating directory: app\\empty",
                                         "Extracting: app\\bin\\run"};
        if (!for_windows)
            said.push_back("Extracting: app\\docs");
        said.push_back("Extracting: app\\lib\\libfoo.so");
        if (!for_windows)
            said.push_back("Extracting: app\\lib\\libfoo.so.1");
        said.insert(said.end(), {"Extracting: app\\lib\\x", "Done"});
        return lines(said);
    }

    // What `qelpak list` shows of the links, each line's end.
    static std::vector<std::string> listed_links()
    {
        return {"app\\bin\\run -> tool", "app\\docs -> share/doc", "app\\lib\\libfoo.so -> libfoo.so.1",
                "app\\lib\\libfoo.so.1 -> libfoo.so.1.2.3", "app\\lib\\x -> ../share/x",
                "app\\bin\\tool-hard link to app\\bin\\tool"};
    }

    // Differences between `made` (the extracted app folder) and the tree,
    // the version-control folder left out: kinds, contents, link targets,
    // modes, the pair's one inode and every time, directories' and links'
    // included.  Empty when they agree.
    std::string compare(const fs::path &made, bool times = true, bool hard_links = true) const
    {
        Tree expected = snapshot(app);
        for (auto it = expected.begin(); it != expected.end();)
            it = it->first == ".git" || it->first.starts_with(".git/") ? expected.erase(it) : std::next(it);
        Tree actual = snapshot(made);
        for (auto *tree : {&expected, &actual})
            for (auto &[path, node] : *tree)
                if (node.kind != Node::Kind::file)
                    node.mode.reset();
        std::string differences = compare_trees(expected, actual);
        if (hard_links) {
            const Status a = status_of(made / "bin/tool"), b = status_of(made / "bin/tool-hard");
            if (!a.found || !b.found || a.st.st_ino != b.st.st_ino || a.st.st_nlink != 2)
                differences += "bin/tool and bin/tool-hard are not one file with two names\n";
        }
        if (times)
            for (const auto &[path, node] : expected) {
                const Status want = status_of(app / path), got = status_of(made / path);
                if (got.found && want.time() != got.time())
                    differences += path + ": time " + describe(got.time()) + ", not " + describe(want.time()) + "\n";
            }
        if (times && status_of(made).time() != status_of(app).time())
            differences += "the directory's own time " + describe(status_of(made).time()) + ", not " +
                           describe(status_of(app).time()) + "\n";
        return differences;
    }

  private:
    void make_file(const std::string &name, const std::string &content, unsigned mode)
    {
        fs::create_directories((app / name).parent_path());
        write_bytes(app / name, content);
        fs::permissions(app / name, fs::perms(mode));
    }
    void make_link(const std::string &target, const std::string &name)
    {
        fs::create_directories((app / name).parent_path());
        fs::create_symlink(target, app / name);
    }
    void link_hard(const std::string &existing, const std::string &name)
    {
        fs::create_hard_link(app / existing, app / name);
    }
};

// Why create does not yet store a symbolic link, or "" once it does.
inline const std::string &create_links_not_landed()
{
    static const std::string why = [] {
        TempDir dir;
        make_folder(dir.path(), "p", {{"a", "a"}});
        fs::create_symlink("a", dir / "p" / "l");
        // Stored as a link, not as a copy of what it points to.
        return qelpak({"create", "p.run", "p"}, dir.path()).status == 0 &&
                       qelpak({"list", "p.run"}, dir.path()).out.find("p\\l -> a") != std::string::npos
                   ? std::string()
                   : std::string("not landed yet: create does not store symbolic links");
    }();
    return why;
}

// Why the links of a tree do not yet come back through create and the
// stub, or "" once they do: a folder with one link made into a file and
// run.  Asked once per test program.
inline const std::string &links_not_landed()
{
    static const std::string why = [] {
        TempDir dir;
        make_folder(dir.path(), "p", {{"a", "a"}});
        fs::create_symlink("a", dir / "p" / "l");
        if (qelpak({"create", "p.run", "p"}, dir.path()).status != 0)
            return std::string("not landed yet: create does not store symbolic links");
        const Extraction ran = run_in_fresh_directory(dir / "p.run");
        if (ran.status != 0 || ran.tree.count("p/l") == 0 || ran.tree.at("p/l").kind != Node::Kind::symlink)
            return std::string("not landed yet: the stub does not make symbolic links");
        return std::string();
    }();
    return why;
}

// Why a damaged content still stays under its stored name after a run,
// or "" once it does not.
inline const std::string &temporaries_not_landed()
{
    static const std::string why = [] {
        TempDir dir;
        make_folder(dir.path(), "p", {{"a", "content"}});
        if (qelpak({"create", "--compression=none", "p.run", "p"}, dir.path()).status != 0)
            return std::string("create fails");
        std::string bytes = read_bytes(dir / "p.run");
        bytes.back() ^= 1;
        write_bytes(dir / "p.run", bytes, fs::perms(0755));
        const Extraction ran = run_in_fresh_directory(dir / "p.run");
        return ran.tree.count("p/a") ? std::string("not landed yet: a damaged content stays under its name")
                                     : std::string();
    }();
    return why;
}

// Whether the built stub's --help names `option`.
inline bool stub_takes(const std::string &option)
{
    const Outcome help = run({sfx_path(), {"x.run", "--help"}, fs::current_path(), {}, {}});
    return help.out.find(option) != std::string::npos;
}

// Whether the built stub holds `text` (one of its messages or options).
inline bool stub_says(const std::string &text, const fs::path &stub = sfx_path())
{
    return read_bytes(stub).find(text) != std::string::npos;
}

}  // namespace qelpak::e2e
