// qelpak extract: what running the file would do, without running it.
#include "../extractor/extractor.h"
#include "../platform/posix/posix_world.h"
#include "commands.hpp"
#include "failure.hpp"

#include "../format/sfx_file.hpp"

#include <cstdio>
#include <unistd.h>

namespace qelpak::tool {

int run_extract(const ExtractOptions &options)
{
    format::SfxFile sfx;
    try {
        sfx = format::locate_archive(options.file);
    } catch (const format::FormatError &e) {
        throw Failure(e.what());
    }
    // The walk opens the file after we have moved into DIR.
    const std::string path = std::filesystem::absolute(options.file).string();
    if (options.directory) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*options.directory, ec))
            throw Failure("'" + options.directory->string() + "' is not a directory");
        if (::chdir(options.directory->c_str()) != 0)
            throw Failure(system_error_text("cannot enter '" + options.directory->string() + "'"));
    }

    const World disk{Posix_Open_File, Posix_Make_Directory, Posix_Create_File};
    Platform_Start();
    std::fflush(stdout);
    int status = Run_Extraction(&disk, path.c_str(), sfx.data_offset, stdout);
    if (std::fflush(stdout) != 0)
        status = 1;
    return status;
}

}  // namespace qelpak::tool
