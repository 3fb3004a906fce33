// Runs hostile archives through the extraction walk and checks what it
// must never do:
//   - write anywhere but below its working directory: every directory and
//     file the disk layer makes lies below it, and nothing appears beside it;
//   - exit 0 with a failure message, or 1 without one: a 0 run prints
//     exactly the banner, the directory, one line per entry and "Done";
//     a 1 run ends with a failure message (and "Done" once the directory
//     was made);
//   - leave a file whose bytes are not the stored ones: every extracted
//     file holds its entry's content, the one being written at a failure a
//     prefix of it, and nothing else is there.
// It also runs three readers that must agree: the walk on the real disk
// (inside a private sandbox), the same walk against the simulated disk that
// `qelpak verify` uses, and the format module's scan plus verify's path
// checks.  Sanitizers catch the rest.
#include "extractor/extractor.h"
#include "platform/posix/posix_world.h"
#include "platform/sim/sim_world.hpp"
#include "tool/inspection.hpp"

#include "sandbox.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::uint8_t *input_data;
std::size_t input_size;

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// The archive comes from memory; the walk closes the stream itself.
FILE *open_input(const char *)
{
    return fmemopen(const_cast<std::uint8_t *>(input_data), input_size, "rb");
}

// Runs the walk against `world` and returns its exit status and messages.
std::pair<int, std::string> run_walk(const World &base)
{
    World world = base;
    world.open_archive = open_input;
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out)
        std::abort();
    const int status = Run_Extraction(&world, "fuzz", 0, out);
    std::fclose(out);
    std::string messages(text, size);
    std::free(text);
    return {status, messages};
}

// What the disk layer was asked to make, in order, and whether it did.
struct Made {
    std::string name;
    bool done;
};
std::vector<Made> directories_made;
std::vector<Made> files_made;

// True when the host path of `name` stays below the current directory.
bool stays_inside(const std::string &name)
{
    std::string host = name;
    for (char &c : host)
        if (c == '\\')
            c = '/';
    const fs::path normal = fs::path(host).lexically_normal();
    return normal.is_relative() && (normal.empty() || *normal.begin() != "..");
}

int checked_make_directory(const char *name)
{
    const int result = Posix_Make_Directory(name);
    directories_made.push_back({name, result == 0});
    if (result == 0 && !stays_inside(name))
        broken("made a directory outside the working directory: " + std::string(name));
    return result;
}

FILE *checked_create_file(const char *name)
{
    FILE *file = Posix_Create_File(name);
    files_made.push_back({name, file != nullptr});
    if (file && !stays_inside(name))
        broken("created a file outside the working directory: " + std::string(name));
    return file;
}

using qelpak::fuzz::sandbox;

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string stored_content(const qelpak::format::Entry &entry)
{
    const std::uint64_t end = std::min<std::uint64_t>(entry.content_offset + entry.size, input_size);
    return std::string(reinterpret_cast<const char *>(input_data) + entry.content_offset,
                       reinterpret_cast<const char *>(input_data) + end);
}

const std::string banner_end = "developers\n";

// The messages of a run: exit 0 exactly when they are the plain success
// report, 1 exactly when they end with a failure message.
void check_messages(int status, const std::string &messages, const qelpak::format::Scan &scan,
                    bool directory_made)
{
    const std::size_t start = messages.find(banner_end);
    if (start == std::string::npos)
        broken("no banner");
    const std::string text = messages.substr(start + banner_end.size());
    if (status == 0) {
        std::string expected = "Creating directory: " + scan.directory + "\n";
        for (const auto &entry : scan.entries)
            expected += "Extracting: " + entry.name + "\n";
        expected += "Done\n";
        if (text != expected)
            broken("exit 0, but the run did not report plain success");
        return;
    }
    if (status != 1)
        broken("exit status " + std::to_string(status));
    const bool done = text.ends_with("\nDone\n");
    if (done != directory_made)
        broken(done ? "\"Done\" without the directory" : "no \"Done\" after the directory was made");
    const std::string body = done ? text.substr(0, text.size() - 5) : text;
    static const char *const plain[] = {
        "Error reading archive\n",       "Unexpected end of file encountered\n",
        "Error creating directory\n",    "Error reading directory name from archive\n",
        "Error name too long in archive\n", "Error reading file size\n",
        "Error decoding stored file\n",
    };
    for (const char *message : plain)
        if (body.ends_with(message))
            return;
    std::set<std::string> names{scan.directory};
    for (const auto &entry : scan.entries)
        names.insert(entry.name);
    for (const auto &made : files_made)
        names.insert(made.name);
    for (const auto &problem : scan.problems)
        names.insert(problem.name);
    for (const char *prefix : {"Error creating file: ", "Error writing file: ", "Error unsafe path: "})
        for (const std::string &name : names)
            if (body.ends_with(prefix + name + "\n"))
                return;
    broken("exit 1, but the run does not end with a failure message");
}

// The working directory holds the directory record's directory, the files
// made, each with its stored bytes (a prefix for the one a failure cut
// short), and nothing else; the sandbox holds nothing but the working
// directory.
void check_disk(int status, const fs::path &run, const qelpak::format::Scan &scan)
{
    std::map<std::string, std::pair<std::string, bool>> expected;  // host path -> content, whole
    for (std::size_t k = 0; k < files_made.size(); ++k) {
        if (!files_made[k].done)
            continue;
        const bool last = k + 1 == files_made.size();
        const std::string content = k < scan.entries.size() ? stored_content(scan.entries[k]) : "";
        expected[qelpak::sim::host_path(files_made[k].name)] = {content, !last || status == 0};
    }
    std::set<std::string> directories;
    for (const auto &made : directories_made)
        if (made.done)
            directories.insert(qelpak::sim::host_path(made.name));

    for (const auto &item : fs::recursive_directory_iterator(run)) {
        const std::string path = item.path().lexically_relative(run).generic_string();
        if (item.is_directory()) {
            if (!directories.count(path))
                broken("a directory the walk did not make: " + path);
            continue;
        }
        const auto it = expected.find(path);
        if (it == expected.end())
            broken("a file the walk did not make: " + path);
        const std::string content = read_file(item.path());
        const auto &[stored, whole] = it->second;
        if (whole ? content != stored : !stored.starts_with(content))
            broken("the bytes of " + path + " are not the stored ones");
    }
    for (const auto &item : fs::directory_iterator(sandbox()))
        if (item.path().filename() != "run")
            broken("written beside the working directory: " + item.path().string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    input_data = data;
    input_size = size;

    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    const auto scan = qelpak::format::scan_archive(in, 0, size);
    bool clean = scan.intact();
    for (const auto &problem : qelpak::tool::path_problems(scan))
        if (problem.kind != qelpak::format::Problem::Kind::duplicate_path)
            clean = false;

    // A fresh, empty current directory for both walks.
    const fs::path run = sandbox() / "run";
    fs::remove_all(run);
    fs::create_directory(run);
    if (chdir(run.c_str()) != 0)
        std::abort();

    directories_made.clear();
    files_made.clear();
    const World disk{nullptr, checked_make_directory, checked_create_file};
    const auto [real, messages] = run_walk(disk);
    const bool directory_made = !directories_made.empty() && directories_made.front().done;
    check_messages(real, messages, scan, directory_made);
    check_disk(real, run, scan);
    fs::remove_all(run);
    fs::create_directory(run);

    qelpak::sim::SimDisk simulated;
    const auto [simulation, simulated_messages] = run_walk(qelpak::sim::bind_world(simulated));

    if (chdir(sandbox().c_str()) != 0)
        std::abort();
    if (real != simulation || messages != simulated_messages || (real == 0) != clean) {
        std::fprintf(stderr, "disagreement: disk %d, simulation %d, checks %s\n", real, simulation,
                     clean ? "clean" : "faulty");
        std::abort();
    }
    return 0;
}
