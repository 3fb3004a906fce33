#pragma once

#include "compression.hpp"
#include "stub.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qelpak::tool {

struct CreateOptions {
    std::filesystem::path output;
    std::filesystem::path folder;
    std::optional<std::string> name;
    std::optional<std::filesystem::path> stub;
    std::optional<Target> target;
    // A stored file, relative to FOLDER, that the file runs once extracted.
    std::optional<std::string> run;
    // --compression; default where not given.
    std::optional<Compression> compression;
    bool force = false;
    bool quiet = false;
    // Symbolic links' contents stored in place of the links.
    bool dereference = false;
    std::vector<std::string> exclude;  // shell patterns
    bool exclude_vcs = false;
    bool check_first = false;  // the run checks every content before it makes anything
    std::optional<std::string> mtime;  // one time for every entry
};

struct AttachOptions {
    std::filesystem::path output;
    std::filesystem::path archive;
    std::optional<std::filesystem::path> stub;
    std::optional<Target> target;
    bool force = false;
};

// Each returns the exit status; failures are thrown as Failure.
int run_create(const CreateOptions &options);
int run_attach(const AttachOptions &options);

// Refuses an OUTPUT that exists (unless `force`), and one that is not a
// regular file (a symbolic link, a directory, a FIFO, a device) even with
// `force`.
void check_output_target(const std::filesystem::path &output, bool force);

// Warns that the file `output` gets a version 1 entry table, whose rows
// cover no names or sizes: `stub` (as stub_shown says it) reads no other.
void warn_of_uncovered_names(const std::string &stub, const std::filesystem::path &output);

}  // namespace qelpak::tool

namespace qelpak::tool {

struct ListOptions {
    std::filesystem::path file;
    bool json = false;
    bool long_format = false;  // -l: each entry's mode as well
};

struct InspectOptions {
    std::filesystem::path file;
    bool json = false;  // one JSON document in place of the text
};

struct ExtractOptions {
    std::filesystem::path file;
    std::optional<std::filesystem::path> directory;
    bool quiet = false;
    bool update = false;  // an existing directory of the archive's name is written into
};

int run_list(const ListOptions &options);
int run_info(const InspectOptions &options);
int run_verify(const InspectOptions &options);
int run_extract(const ExtractOptions &options);

}  // namespace qelpak::tool
