// What the end-to-end tests share: fresh temporary directories, running a
// built program as a child process, and snapshots of directory trees to
// compare with what a run should leave behind.
#pragma once

#include "format/archive.hpp"
#include "format/layout.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelpak::e2e {

namespace fs = std::filesystem;

// The built programs under test.
fs::path sfx_path();
fs::path tool_path();

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const fs::path &rest) const { return path_ / rest; }

  private:
    fs::path path_;
};

std::string read_bytes(const fs::path &path);
void write_bytes(const fs::path &path, std::string_view bytes, fs::perms mode = fs::perms(0644));

// An archive past 4 GiB that takes no room: `head` (a stub and its
// archive's directory record), then an entry per name and size whose
// content is a hole.  For the listings, which read no content.
void write_sparse_file(const fs::path &path, std::string_view head,
                       const std::vector<std::pair<std::string, std::uint32_t>> &entries);

struct Command {
    fs::path program;               // handed to execve as it is
    std::vector<std::string> args;  // argv, argv[0] included; may be empty
    fs::path cwd;
    // The environment; the test's own when not given.
    std::optional<std::vector<std::string>> env;
    std::optional<rlim_t> file_size_limit;
    // Standard input is /dev/null and stdout a pipe that run() reads,
    // unless a descriptor is to be left closed or stdout is to be something
    // else: a file (such as /dev/full), or a pipe nobody reads.
    bool close_stdin = false;
    bool close_stdout = false;
    std::optional<fs::path> stdout_file = std::nullopt;
    // stdout is a pipe whose reader has gone: writes fail with EPIPE, after
    // SIGPIPE.
    bool stdout_pipe_closed = false;
    // A child still running after this long is killed; a test of something
    // that used to hang sets a short one, so that it fails rather than waits.
    std::chrono::seconds timeout{60};
    // Called with the child's pid once it has started, before run() reads
    // its output (so the child must not fill a pipe meanwhile): to stop or
    // signal it while it works.
    std::function<void(pid_t)> while_running{};
    // RLIMIT_AS for the child: the address space it may map, in bytes.
    std::optional<rlim_t> address_space_limit = std::nullopt;
};

struct Outcome {
    bool exited = false;  // false: killed by a signal (or by our timeout)
    int status = -1;      // exit status, or the signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs `command` with stdin on /dev/null, stdout and stderr captured, umask
// 022, and waits for it.  A child that runs longer than its timeout (a
// minute unless set) is killed.
// When QELPAK_E2E_WRAPPER holds a command (an absolute path and its
// arguments, separated by spaces, e.g. valgrind's), the program runs under
// it.
Outcome run(const Command &command);

// The exit status of a run that must have exited normally; a description
// of what happened instead otherwise, for test messages.
std::string describe(const Outcome &outcome);

// A directory tree as found on disk.  Paths are relative, '/'-separated;
// directories are listed as well as files.
struct Node {
    enum class Kind { directory, file, fifo, symlink, other };
    Kind kind = Kind::file;
    std::string content;                // files: the bytes; symbolic links: the target
    std::optional<unsigned> mode;       // permission bits; compared when expected
};
using Tree = std::map<std::string, Node>;

// Everything under `root` (not `root` itself).  Symbolic links are not
// followed.
Tree snapshot(const fs::path &root);

// Empty when `actual` matches `expected`: the same paths, kinds and
// contents, and the same modes where `expected` gives one.  Otherwise a
// readable list of the differences.
std::string compare_trees(const Tree &expected, const Tree &actual);

// Bytes shown for a message: printable ASCII as it is, the rest escaped,
// long strings cut in the middle.
std::string printable(std::string_view bytes);

// Lines joined as a program prints them: each one ends in '\n'.
std::string lines(const std::vector<std::string> &text);

// The lines of `text`, without their '\n'; a last line without one counts.
std::vector<std::string> split_lines(std::string_view text);

// The bytes of a self-extracting file as users get it: the stub at `stub`
// (the built Linux stub unless another is given), the entry table `table`
// behind it with the stub's table slot pointing there (none when empty),
// data_offset pointing `shift` bytes behind those (nullopt: left as
// built), then `archive`.
std::string sfx_bytes(std::string_view archive, std::optional<std::uint64_t> shift = 0,
                      const fs::path &stub = sfx_path(), std::string_view table = {});

// Those bytes written to `path`, executable.  Returns `path`.
fs::path make_sfx_file(const fs::path &path, std::string_view archive,
                       std::optional<std::uint64_t> shift = 0, const fs::path &stub = sfx_path(),
                       std::string_view table = {});

// One file entry of an archive: name, size field, content.
std::string entry(const std::string &name, const std::string &content);

// An archive: the directory record `directory`, then an entry for each
// (name, content) in turn.
std::string archive_of(const std::string &directory,
                       const std::vector<std::pair<std::string, std::string>> &entries);

// One stored file of a file made with an entry table: its name as stored,
// its content and its mode word.
struct StoredFile {
    std::string name;
    std::string content;
    std::uint16_t mode = QELPAK_MODE_ABSENT;
};

// A file as create makes it: the stub at `stub`, the entry table of `files`
// and `empty_directories` in the gap (none when `with_table` is false), then
// the archive of `files` under `directory`; the record's slots patched as
// create patches them, the setup slot with `setup_entry` where it is not 0.
// The table is of `table_format` (create's by default).
struct TableFileBytes {
    std::string bytes;
    std::size_t table_at = 0;
    std::size_t archive_at = 0;
    std::vector<std::size_t> entry_ends;  // behind each entry's content
};
TableFileBytes table_file(const fs::path &stub, const std::string &directory,
                     const std::vector<StoredFile> &files,
                     const std::vector<std::string> &empty_directories, bool with_table = true,
                     std::uint32_t setup_entry = 0, const format::TableFormat &table_format = {});

// A setup program for the tests of one: it tells where it runs and what it
// was given, leaves the mark "ran-setup", and exits with the status its
// first argument asks for ("status=N").
inline const std::string setup_script =
    "#!/bin/sh\n"
    "echo \"setup in $(basename \"$(pwd -P)\") with $# arguments\"\n"
    "for a in \"$@\"; do echo \"[$a]\"; done\n"
    ": > ran-setup\n"
    "case \"$1\" in status=*) exit \"${1#status=}\";; esac\n";

// What running a self-extracting file left: its status, what it printed
// after the banner, and the tree of the directory it ran in, the file
// itself aside.
struct Extraction {
    Outcome outcome;
    int status = -1;
    std::string messages;
    Tree tree;
};

// Runs a copy of `file` as ./x.run in a fresh, empty directory of its own,
// as its user would start it.
Extraction run_in_fresh_directory(const fs::path &file);

// The banner every run of the extractor starts with: its first line is
// fixed, the second is the copyright line.  Returns what follows it, or
// nullopt (with `why` set) when the output does not start with the banner.
std::optional<std::string> after_banner(const std::string &out, std::string &why);

}  // namespace qelpak::e2e
