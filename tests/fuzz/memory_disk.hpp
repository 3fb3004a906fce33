// An in-memory disk for the walk fuzzer: a World that reads the archive
// from memory and keeps every directory and file it is asked to make, and
// behaves as the disk of one system does, so that what the walk leaves
// behind can be compared with what verify and --check promise.
//
// It models the system, not the project's host layer: how the system
// resolves a name (separators, "." and "..", case, what DOS keeps of a
// name), that a directory is no file and a file no directory, that a
// missing parent fails, that a read-only file is not replaced, and that a
// file whose stored mode lets no one write it is read-only afterwards.
// Where a name would reach above the directory the walk announced, climb
// a level on its way, or open a device, the disk records the escape
// instead of doing it.
#pragma once

#include "format/byte_source.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::fuzz {

enum class System { linux_host, windows, dos };

// The QELPAK_RULES_* the stub of `system` runs with.
unsigned rules_of(System system);
const char *system_name(System system);

// The components of `name` as `system` resolves them below the current
// directory, each as the system compares it (Windows and DOS: upper case;
// DOS: what it keeps of a name); nullopt where the name climbs above the
// current directory, or names a device.  `refused` is set where the
// system refuses to make the name at all (DOS: a character it does not
// allow, a second dot).  `climbed`, where given, is set where
// the name climbs a level on its way, even back inside.
std::optional<std::vector<std::string>> resolve(System system, std::string_view name, bool *refused,
                                                bool *climbed = nullptr);

struct MemoryDisk {
    World base;  // first: the walk's World pointer is this disk
    File_Source source{};  // over the archive, opened in memory
    System system;
    std::string_view archive;

    struct Node {
        bool directory = false;
        bool link = false;   // a symbolic link to `bytes`
        std::string bytes;
        unsigned mode = QELPAK_MODE_ABSENT;  // as the walk gave it at close
        bool read_only = false;
        bool closed = false;
        // The file's identity: two names of one file (a hard link) share
        // it, and the disk keeps their bytes alike.  0 for a directory or
        // link.
        std::uint64_t inode = 0;
        std::optional<Entry_Time> time;  // as the walk gave it, if it did
    };
    // Key: the resolved components joined with '/'.
    std::map<std::string, Node> nodes;
    std::string record;  // the key of the directory the walk made first
    // Every file the walk asked for, in order, with the key it landed on
    // ("" where the disk refused it).
    struct Request {
        std::string name;
        std::string key;
    };
    std::vector<Request> files;
    // Set where a name reached outside the record's directory or opened a
    // device: what happened, with the name.
    std::string escape;
    // The file create_file writes, under its name only once close_file
    // keeps it.
    Node pending;
    // The last file create_file opened was closed without being kept.
    bool dropped = false;
    std::uint64_t inodes = 0;
    // Directories whose time the walk set, in its order.
    std::vector<std::string> timed_directories;

    // The names that hold the file of `inode`.
    std::size_t names_of(std::uint64_t inode) const;
    // Where following the links on the disk from any link leads outside
    // the record's directory (the system follows every link a user opens):
    // what it is, with the link's key; empty where none does.
    std::string link_escape() const;

    MemoryDisk(System system, std::string_view archive);
    MemoryDisk(const MemoryDisk &) = delete;
    MemoryDisk &operator=(const MemoryDisk &) = delete;
    World *world() { return &base; }
};

}  // namespace qelpak::fuzz
