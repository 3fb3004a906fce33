// qelpak extract: what running the file would do, without running it.
#include "../extractor/extractor.h"
#include "../platform/posix/posix_world.h"
#include "commands.hpp"
#include "failure.hpp"
#include "text.hpp"
#include "inspection.hpp"
#include "progress.hpp"
#include "stub.hpp"

#include "../format/sfx_file.hpp"

#include <cstdio>
#include <unistd.h>

namespace qelpak::tool {

namespace {

// The bar of the run in progress.  A World holds plain function pointers,
// so its create_file finds the bar here.
Progress *current_progress = nullptr;

// Posix_Create_File, with every byte written to the file counted on the bar.
FILE *create_counted_file(const char *name)
{
    FILE *file = Posix_Create_File(name);
    if (!file || !current_progress)
        return file;
    FILE *counted = counting_stream(file, *current_progress);
    return counted ? counted : file;
}

int run_walk(const World &world, const std::string &path, std::uint32_t data_offset, FILE *out)
{
    std::fflush(stdout);
    return Run_Extraction(&world, path.c_str(), data_offset, out);
}

}  // namespace

int run_extract(const ExtractOptions &options)
{
    // The bar needs the total, which takes a scan of the archive; without
    // the bar, finding the archive is enough.
    const bool bar = Progress::wanted(options.quiet);
    format::SfxFile sfx;
    std::uint64_t total = 0;
    if (bar) {
        const Inspection inspection = inspect(options.file);
        sfx = inspection.sfx;
        total = inspection.content_bytes();
    } else {
        sfx = format::locate_archive(options.file);
    }
    warn_unless_genuine(options.file, sfx);
    // The walk opens the file after we have moved into DIR.
    const std::string path = std::filesystem::absolute(options.file).string();
    if (options.directory) {
        const std::string shown = quoted(*options.directory);
        std::error_code ec;
        const auto status = std::filesystem::status(*options.directory, ec);
        if (status.type() == std::filesystem::file_type::not_found)
            throw Failure("cannot extract into " + shown + ": no such directory");
        if (ec)
            throw Failure("cannot extract into " + shown + ": " + ec.message());
        if (!std::filesystem::is_directory(status))
            throw Failure("cannot extract into " + shown + ": not a directory");
        if (::chdir(options.directory->c_str()) != 0)
            throw Failure(system_error_text("cannot extract into " + shown));
    }

    int status;
    if (!bar) {
        const World disk{Posix_Open_File, Posix_Make_Directory, Posix_Create_File};
        status = run_walk(disk, path, sfx.data_offset, stdout);
    } else {
        // The messages still reach stdout byte for byte as the stub writes
        // them; the stream only keeps them off the bar's line.
        Progress progress(total, true);
        FILE *out = message_stream(stdout, progress);
        if (!out)
            throw Failure(system_error_text("cannot set up the progress display"));
        current_progress = &progress;
        const World disk{Posix_Open_File, Posix_Make_Directory, create_counted_file};
        status = run_walk(disk, path, sfx.data_offset, out);
        current_progress = nullptr;
        std::fclose(out);
        progress.finish();
    }
    // As for the running file, the status is the extraction's: messages
    // that could not be written do not change it.
    return status;
}

}  // namespace qelpak::tool
