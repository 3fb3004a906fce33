// A world that only pretends: the walk runs against it exactly as against
// the disk, but nothing is created.  It sees the directories that exist
// below the current directory, and starts out with none of the archive's
// paths present, as in a fresh run.  `qelpak verify` predicts a real run
// with it; the fuzzer runs the walk in it.
#pragma once

#include "../platform.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qelpak::sim {

class SimDisk {
  public:
    // `fold_case`: names that differ only in the case of ASCII letters are
    // one name, as on DOS.
    explicit SimDisk(bool fold_case = false) : fold_case_(fold_case) {}


    // What the walk would meet; nullopt on success.  Both record what they
    // create, so later calls see it.
    std::optional<std::string> make_directory(const std::string &name);
    std::optional<std::string> create_file(const std::string &name);

    struct Call {
        bool directory;
        std::string name;
        std::optional<std::string> failure;
    };
    const std::vector<Call> &calls() const { return calls_; }

  private:
    bool is_directory(const std::string &path) const;
    std::string key(const std::string &path) const;

    bool fold_case_;
    std::set<std::string> directories_;
    std::set<std::string> files_;
    std::vector<Call> calls_;
};

// The path as the host would see it: '\' becomes '/', and empty and "." components
// fold away, so two spellings of one path compare equal.
std::string host_path(const std::string &name);

// A World whose directory and file operations go to `disk`; the archive
// itself is opened for reading from the real file system.  Output files
// swallow what is written to them.  `name_rules` are those of the host
// the run is predicted for (QELPAK_RULES_*).
struct SimWorld {
    World base;
    SimDisk *disk;

    SimWorld(SimDisk &simulated, unsigned name_rules);
    World *world() { return &base; }
};

}  // namespace qelpak::sim
