// Runs hostile archives through three readers that must agree:
//   - the extraction walk on the real disk, inside a private sandbox;
//   - the same walk against the simulated disk that `qelpak verify` uses;
//   - the format module's scan plus verify's path checks.
// A run that succeeds on the disk must succeed in the simulation and pass
// verify's checks, and the other way round.  Sanitizers catch the rest.
#include "extractor/extractor.h"
#include "platform/posix/posix_world.h"
#include "platform/sim/sim_world.hpp"
#include "tool/inspection.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::uint8_t *input_data;
std::size_t input_size;

// The archive comes from memory; the walk closes the stream itself.
FILE *open_input(const char *)
{
    return fmemopen(const_cast<std::uint8_t *>(input_data), input_size, "rb");
}

int run_walk(const World &base)
{
    World world = base;
    world.open_archive = open_input;
    FILE *sink = std::fopen("/dev/null", "w");
    const int status = Run_Extraction(&world, "fuzz", 0, sink);
    std::fclose(sink);
    return status;
}

// One sandbox per process, removed at exit.  Its name lives in a plain
// array so the exit handler does not outlive it.
char sandbox_name[4096];

void remove_sandbox()
{
    std::error_code ec;
    std::filesystem::remove_all(sandbox_name, ec);
}

std::filesystem::path sandbox()
{
    if (!sandbox_name[0]) {
        const std::string pattern =
            (std::filesystem::temp_directory_path() / "qelpak-fuzz-XXXXXX").string();
        if (pattern.size() >= sizeof sandbox_name)
            std::abort();
        pattern.copy(sandbox_name, pattern.size());
        if (!mkdtemp(sandbox_name))
            std::abort();
        std::atexit(remove_sandbox);
    }
    return sandbox_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    input_data = data;
    input_size = size;

    // A fresh, empty current directory for both walks.
    const std::filesystem::path run = sandbox() / "run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directory(run);
    if (chdir(run.c_str()) != 0)
        std::abort();

    const World disk{nullptr, Posix_Make_Directory, Posix_Create_File};
    const int real = run_walk(disk);
    std::filesystem::remove_all(run);
    std::filesystem::create_directory(run);

    qelpak::sim::SimDisk simulated;
    const int simulation = run_walk(qelpak::sim::bind_world(simulated));

    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    const auto scan = qelpak::format::scan_archive(in, 0, size);
    bool clean = scan.intact();
    for (const auto &problem : qelpak::tool::path_problems(scan))
        if (problem.kind != qelpak::format::Problem::Kind::duplicate_path)
            clean = false;

    if (chdir(sandbox().c_str()) != 0)
        std::abort();
    if (real != simulation || (real == 0) != clean) {
        std::fprintf(stderr, "disagreement: disk %d, simulation %d, checks %s\n", real, simulation,
                     clean ? "clean" : "faulty");
        std::abort();
    }
    return 0;
}
