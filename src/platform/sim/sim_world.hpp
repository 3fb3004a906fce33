// A world that only pretends: the walk runs against it exactly as against
// the disk, but nothing is created.  It stands for a fresh, empty current
// directory.  `qelpak verify` predicts a real run with it; the fuzzer runs
// the walk in it.
//
// Every entry lies inside the one directory the directory record makes
// (the walk refuses any other name), and nothing makes a directory inside
// that one.  So the walk's world needs to remember nothing about the
// entries: a file directly in the new directory can always be created,
// one deeper never.  What the files made so far are matters only to
// verify's account of each entry (a file replaced, a file where a
// directory would have to be); CreatedFiles keeps that in a few bytes an
// entry.
#pragma once

#include "../platform.h"

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::sim {

// The path as the host would see it: '\' becomes '/', and empty and "." components
// fold away, so two spellings of one path compare equal.
std::string host_path(const std::string &name);

// A stream that takes every byte written to it and keeps none; null when
// it cannot be made.
FILE *discarding_stream();

// The walk's world for a fresh current directory.  The archive itself is
// opened for reading from the real file system, and contents of
// `skip_from` bytes or more are skipped there instead of read (smaller ones
// come out of the stream's buffer faster); output files swallow what is
// written to them.
// `name_rules` are those of the host the run is predicted for
// (QELPAK_RULES_*).
struct SimWorld {
    World base;
    bool directory_made = false;
    long long archive_size = -1;  // -1 where the archive is no regular file
    dword skip_from = 65536;

    explicit SimWorld(unsigned name_rules);
    World *world() { return &base; }
};

// The files a run creates in the new directory, in a table of 64-bit hashes
// of their paths as the host compares them (for DOS: in upper case, each
// component cut to 8.3), each with the entry that wrote it last: 16 bytes a
// slot, at most three quarters full.  Two paths whose hashes meet count as
// one, a chance of about one in 10^7 for two million files; that changes
// an account, never a verdict (see create()).
class CreatedFiles {
  public:
    explicit CreatedFiles(bool dos);

    struct Outcome {
        enum class Kind {
            created,          // a new file
            replaced,         // a file of an earlier entry, now overwritten
            no_directory,     // a name deeper than the new directory: nothing made its parent
            file_in_the_way,  // ... and its parent is a file an earlier entry made
        };
        Kind kind = Kind::created;
        // replaced, file_in_the_way: the entry that made that file.
        std::uint64_t other = 0;
        // replaced, file_in_the_way: DOS cut one of the two names to 8.3.
        bool cut = false;
        // no_directory, file_in_the_way: the length of the name up to the
        // component that is no directory ("DIR\a" of "DIR\a\b").
        std::size_t parent_length = 0;
    };

    // What creating `name` for entry `index` (1 or more) meets.  `name`
    // lies inside the new directory as the rules say: its first component
    // is the directory, every further one non-empty.  Creating a file
    // deeper down fails whatever the table holds; only the account of why
    // depends on it.
    Outcome create(std::string_view name, std::uint64_t index);

    std::size_t size() const { return used_; }
    // Bytes the table holds now.
    std::size_t footprint() const { return slots_.size() * sizeof(Slot); }

  private:
    struct Slot {
        std::uint64_t hash;
        std::uint64_t entry;  // 0: free; the top bit: DOS cut the name
    };
    Slot &find(std::uint64_t hash);
    void grow();

    bool dos_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// `name` with each component as DOS keeps it (format::dos_short_name).
std::string dos_path(std::string_view name);

}  // namespace qelpak::sim
