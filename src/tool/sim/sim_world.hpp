// A world that only pretends: the walk runs against it exactly as against
// the disk, but nothing is created.  It stands for a fresh, empty current
// directory.  `qelpak verify` predicts a real run with it; the fuzzer runs
// the walk in it.
//
// Every entry lies inside the one directory the directory record makes
// (the walk refuses any other name); the walk makes the directories on an
// entry's path below it, then the file.  What a fresh directory then holds
// is a set of paths, each a directory or a file: CreatedFiles keeps it in
// a few bytes a path, for the simulated disk and for verify's account of
// each entry (a file replaced, a file where a directory would have to be,
// a directory where a file would).
#pragma once

#include "../../format/byte_source.h"
#include "../../platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace qelpak::sim {

// The path as the host would see it: '\' becomes '/', and empty and "." components
// fold away, so two spellings of one path compare equal.
std::string host_path(const std::string &name);

// The entry name a symbolic link `name` with `target` (contained: the
// link rule of names.h) resolves to, below the record's directory, with
// '\' between components; nullopt where it is the record's directory or
// above it.
std::optional<std::string> link_target_path(std::string_view name, std::string_view target);

// A stream that takes every byte written to it and keeps none; null when
// it cannot be made.
FILE *discarding_stream();

// The walk's world for a fresh current directory.  The archive itself is
// opened for reading from the real file system, and contents of
// `skip_from` bytes or more are skipped there instead of read (smaller ones
// come out of the stream's buffer faster), but for a content the walk
// checks against the entry table, which is read and checksummed there and
// written nowhere; output files swallow what is written to them.  Made
// directories and created files are kept in `paths`, so that the walk
// meets what a real disk would give it, and a file whose mode lets no one
// write it is read-only there.  expect() before the run keeps that to a
// slot an entry.
// `name_rules` are those of the host the run is predicted for
// (QELPAK_RULES_*).
class CreatedFiles;

// How a host compares names (CreatedFiles).
enum class NameFold { exact, fold_case, dos_8_3 };

struct SimWorld {
    World base;
    // The archive's source, over the file open_archive opened.
    File_Source source{};
    bool directory_made = false;
    long long archive_size = -1;  // -1 where the archive is no regular file
    dword skip_from = 65536;
    // The paths made inside the new directory, as the host compares them
    // (CreatedFiles); owned.  A plain pointer keeps
    // the struct standard-layout for every compiler.
    CreatedFiles *paths;
    std::uint64_t files_created = 0;
    // The checksums of the contents, by entry from the first, where they
    // are known already (verify has read them); a known one is passed over
    // rather than read again.  Not owned; null where none is known.
    const std::vector<std::optional<std::uint32_t>> *known_checksums = nullptr;
    // False for a stub whose walk makes no subfolders (that of qelpak
    // 0.1.0): a directory below the record's is taken as there and never
    // made, and an entry inside one fails to be created, as it did.
    bool subfolders = true;

    explicit SimWorld(unsigned name_rules);
    ~SimWorld();
    // Before the run: the paths are kept only for `keys`, the
    // CreatedFiles::key() of every entry's name.
    void expect(const std::vector<std::uint64_t> &keys);
    SimWorld(const SimWorld &) = delete;
    SimWorld &operator=(const SimWorld &) = delete;
    World *world() { return &base; }
};

// The paths a run makes in the new directory, files and directories, in a
// table of 64-bit hashes of their paths as the host compares them (for
// Windows: case ignored; for DOS: in upper case, each component cut to
// 8.3), each with the entry that made it (a file: wrote it last) and
// whether it is read-only: 16 bytes a slot, at most three quarters full.
// Two paths whose hashes meet count as one, a chance of about one in 10^7
// for two million files; that changes an account, never a verdict (see
// create()).
//
// A table that knows the entries' names beforehand (the second
// constructor) keeps slots for those paths alone: a directory no entry is
// named after is never in the way of anything, and an archive of deep,
// unique paths holds a hundred directories or more for each entry.
class CreatedFiles {
  public:
    // Paths compared as a host with `name_rules` (QELPAK_RULES_* of
    // names.h) compares them: byte for byte; with QELPAK_RULES_FOLD_CASE
    // ignoring case, and for DOS (folding without QELPAK_RULES_WINDOWS)
    // also cut to 8.3.  Every path is kept.
    explicit CreatedFiles(unsigned name_rules);
    // Only the paths of `keys` are kept: key() of every name a file may be
    // created under, gathered before the run.  The table is sized for them
    // once.
    CreatedFiles(unsigned name_rules, const std::vector<std::uint64_t> &keys);

    // The key `name` (an entry's name, its first component the directory)
    // is kept under by a host with `name_rules`.
    static std::uint64_t key(unsigned name_rules, std::string_view name);

    // An entry's index past every entry's, for the empty directories that
    // are made after the last entry.
    static constexpr std::uint64_t after_every_entry = (std::uint64_t{1} << 58) - 1;

    struct Outcome {
        enum class Kind {
            created,               // a new file
            replaced,              // a file of an earlier entry, now overwritten
            read_only,             // a read-only file of an earlier entry, which is never replaced
            file_in_the_way,       // a directory on the path is a file an earlier entry made
            directory_in_the_way,  // the name itself is a directory made for an earlier entry
        };
        Kind kind = Kind::created;
        // Every kind but created: the entry that made that file or
        // directory.
        std::uint64_t other = 0;
        // replaced, read_only, file_in_the_way: DOS cut one of the two
        // names to 8.3.
        bool cut = false;
        // file_in_the_way, directory_in_the_way: the length of the name up
        // to the component that is in the way ("DIR\a" of "DIR\a\b").
        std::size_t parent_length = 0;
    };

    // What the walk meets for `name` of entry `index` (1 or more): it makes
    // every directory on the path that is not there yet, then the file,
    // which is `read_only` once written (QELPAK_MODE_READ_ONLY of layout.h).  `name`
    // lies inside the new directory as the rules say: its first component
    // is the directory, every further one non-empty.  With `whole`, `name`
    // is a directory to make, the last component too (the outcome is then
    // created, or file_in_the_way).
    Outcome create(std::string_view name, std::uint64_t index, bool whole = false,
                   bool read_only = false);

    // One step of the walk, for the simulated disk: makes the directory
    // `name` (0), finds it there already (1), or fails (-1) where a file is
    // in its place or its parent is no directory.  A table that keeps only
    // the entries' paths says 0 for a directory it does not keep.
    int make_directory(std::string_view name, std::uint64_t index);
    // Creates or replaces the file `name`: false, errno set, where a
    // directory (EISDIR), a read-only file (EACCES), a file with a second
    // name (EMLINK) or a symbolic link (ELOOP) is in its place, or its
    // parent is no directory (ENOTDIR).
    bool create_file(std::string_view name, std::uint64_t index);
    // The file the last create_file made is not kept (its content failed
    // its check): the path holds what it held before, or nothing.
    void drop_file();
    // The file `name`, created, is made read-only.
    void make_read_only(std::string_view name);
    // Makes `name` a symbolic link in place of a file or link of that
    // name: false, errno set, where a directory is there (EISDIR) or the
    // parent is no directory (ENOTDIR).  A link is no directory: nothing
    // is ever made through it.
    bool make_link(std::string_view name, std::uint64_t index);
    // Makes `name` a second name of the file `existing`, with
    // create_file's refusals of what is at `name`: false, errno set,
    // where `existing` is no file the run made (ENOENT), or is `name`
    // itself (EEXIST).  Both names then hold a file of two names, which
    // create_file refuses.  With `copy` (a host without hard links) `name`
    // is a file of its own.
    bool make_hard_link(std::string_view name, std::string_view existing, std::uint64_t index,
                        bool copy = false);
    // Whether `name` is a regular file the run made (for a copy in place
    // of a link).
    bool is_file(std::string_view name);
    // Whether `name`, below the record's directory, is a directory the run
    // made; a table that keeps only some paths knows only those.
    bool is_directory(std::string_view name);

    // Files and directories held.
    std::size_t size() const { return used_; }
    // Bytes the table holds now.
    std::size_t footprint() const { return slots_.size() * sizeof(Slot); }

  private:
    struct Slot {
        std::uint64_t hash;
        // 0: free; else the held bit, with the entry that made the path
        // (none yet: a kept path not made) and the bits of flags.
        std::uint64_t entry;
    };
    // A prefix of the last name the walk's steps were given, found to be
    // a directory: the hash up to its end, to go on from.
    struct Walked {
        std::size_t end;
        std::uint64_t hash;
        bool cut;
    };
    Slot &find(std::uint64_t hash);
    // False for a path surely not kept; true for every kept one (and a
    // few others).  Most prefixes are directories no entry is named
    // after, and this answers them from a bit array that stays in the
    // cache, instead of the table, which does not.
    bool maybe_kept(std::uint64_t hash) const;
    Slot &insert(std::uint64_t hash, std::uint64_t entry);
    void grow();
    // Calls `last` with the whole of `name` as a Prefix (sim_world.cpp),
    // when every component before the last is a directory here; false
    // when one is not.  The directories of the last call's name are not looked up
    // again, so that the walk's steps down a path of n components take n
    // look-ups, not n^2 / 2.
    template <typename Last> bool at_last_component(std::string_view name, Last last);

    // What the last create_file did, for drop_file: the slot's hash and
    // what it held before (0: nothing to undo).
    std::uint64_t pending_hash_ = 0;
    std::uint64_t pending_before_ = 0;
    bool pending_ = false;

    NameFold fold_;
    bool kept_only_ = false;  // only the paths of the keys given
    std::vector<std::uint64_t> filter_;  // kept only: 8 to 16 bits a key, each key's one set
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::string walked_name_;
    std::vector<Walked> walked_;
};

// `name` with each component as DOS keeps it (format::dos_short_name).
std::string dos_path(std::string_view name);

}  // namespace qelpak::sim
