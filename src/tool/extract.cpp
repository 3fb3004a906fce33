// qelpak extract: what running the file would do, without running it.
#include "../extractor/extractor.h"
#include "../platform/posix/posix_world.h"
#include "../platform/common/reasons.h"
#include "commands.hpp"
#include "failure.hpp"
#include "text.hpp"
#include "inspection.hpp"
#include "opened_file.hpp"
#include "host_paths.hpp"
#include "progress.hpp"
#include "reports.hpp"
#include "stub.hpp"

#include "../format/names.h"
#include "../format/sfx_file.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <unistd.h>

namespace qelpak::tool {

namespace {

// The disk world with every byte it passes counted on a bar.  The count is
// the archive stream's position, taken whenever the walk comes back to the
// world: content moved in the kernel is counted in slices as it goes, and
// small entries copied through the walk's own block at the next entry.
struct CountingWorld {
    World base;
    Posix_World disk;
    Progress *progress;
    int file;  // the opened file, which the walk reads
    FILE *archive = nullptr;
    std::uint64_t counted = 0;  // archive bytes shown as done
    std::uint64_t start = 0;    // where the archive begins

    CountingWorld(Progress &bar, int fd, std::uint64_t data_offset, bool update);
};

static_assert(std::is_standard_layout_v<CountingWorld>, "a World* must convert back");

CountingWorld &counting(World *self) { return *reinterpret_cast<CountingWorld *>(self); }

void count_up_to(CountingWorld &world, std::int64_t position)
{
    if (position < 0 || static_cast<std::uint64_t>(position) < world.start + world.counted)
        return;
    const std::uint64_t done = static_cast<std::uint64_t>(position) - world.start;
    world.progress->advance(done - world.counted);
    world.counted = done;
}

// The walk's archive stream, buffered as the disk world buffers its own.
char archive_buffer[1 << 16];

Byte_Source *counted_open(World *self, const char *)
{
    CountingWorld &world = counting(self);
    world.archive = duplicate_stream(world.file, archive_buffer, sizeof archive_buffer);
    return Posix_Archive_Source(&world.disk.base, world.archive);
}

int counted_make_directory(World *self, const char *name)
{
    return Posix_Make_Directory(&counting(self).disk.base, name);
}

FILE *counted_create_file(World *self, const char *name)
{
    CountingWorld &world = counting(self);
    count_up_to(world, ftello(world.archive));
    FILE *file = Posix_Create_File(&world.disk.base, name);
    if (file)
        world.progress->count_file();
    return file;
}

int counted_close_file(World *self, FILE *fp, const char *name, const File_Attributes *attributes, int keep)
{
    return Posix_Close_File(&counting(self).disk.base, fp, name, attributes, keep);
}

int counted_make_link(World *self, const char *name, const char *target, const Entry_Time *time)
{
    return Posix_Make_Link(&counting(self).disk.base, name, target, time);
}

int counted_make_hard_link(World *self, const char *name, const char *existing, const File_Attributes *attributes)
{
    return Posix_Make_Hard_Link(&counting(self).disk.base, name, existing, attributes);
}

int counted_set_directory_time(World *self, const char *name, const Entry_Time *time)
{
    return Posix_Set_Directory_Time(&counting(self).disk.base, name, time);
}

int counted_free_space(World *self, Free_Space *space)
{
    return Posix_Free_Space(&counting(self).disk.base, space);
}

// Slices small enough that a large entry moves the bar several times a
// second, large enough that the kernel copy keeps its speed.
constexpr dword counted_slice = 8u << 20;

Content_Size counted_copy(World *self, Byte_Source *from, FILE *to, Content_Size size, dword *checksum)
{
    CountingWorld &world = counting(self);
    Content_Size done = 0;
    count_up_to(world, ftello(world.archive));
    while (done < size) {
        const Content_Size want = std::min<Content_Size>(size - done, counted_slice);
        const Content_Size moved = Posix_Copy_Data(&world.disk.base, from, to, want, checksum);
        done += moved;
        count_up_to(world, ftello(world.archive));
        if (moved < want)
            break;
    }
    return done;
}

CountingWorld::CountingWorld(Progress &bar, int fd, std::uint64_t data_offset, bool update)
    : base{.open_archive = counted_open,
           .make_directory = counted_make_directory,
           .create_file = counted_create_file,
           .copy_data = counted_copy,
           .name_rules = 0,
           .output_closed = 0,
           .close_file = counted_close_file,
           .make_link = counted_make_link,
           .make_hard_link = counted_make_hard_link,
           .set_directory_time = counted_set_directory_time,
           .free_space = counted_free_space,
           .update = update,
           .enter_target = nullptr,
           .run_setup = nullptr,
           .reason = World_Errno_Reason,
           .threads = &Posix_Threads},
      progress(&bar), file(fd), start(data_offset)
{
    Posix_World_Init(&disk, Posix_Open_Archive);
    disk.base.update = update;  // the disk's make_directory takes what exists
}

// The disk world, reading the opened file rather than opening its path.
struct OpenedDisk {
    Posix_World disk;
    int file;
};

static_assert(std::is_standard_layout_v<OpenedDisk>, "a World* must convert back");

Byte_Source *opened_open(World *self, const char *)
{
    return Posix_Archive_Source(
        self, duplicate_stream(reinterpret_cast<OpenedDisk *>(self)->file, archive_buffer, sizeof archive_buffer));
}

// The world of the walk with every name written as HostPaths spells it.
struct SpelledWorld {
    World base;
    World *inner;
    HostPaths *paths;
};

static_assert(std::is_standard_layout_v<SpelledWorld>, "a World* must convert back");

SpelledWorld &spelled(World *self) { return *reinterpret_cast<SpelledWorld *>(self); }

Byte_Source *spelled_open(World *self, const char *path)
{
    World *inner = spelled(self).inner;
    return inner->open_archive(inner, path);
}

int spelled_make_directory(World *self, const char *name)
{
    SpelledWorld &world = spelled(self);
    return world.inner->make_directory(world.inner, world.paths->spelled(name));
}

FILE *spelled_create_file(World *self, const char *name)
{
    SpelledWorld &world = spelled(self);
    return world.inner->create_file(world.inner, world.paths->spelled(name));
}

Content_Size spelled_copy(World *self, Byte_Source *from, FILE *to, Content_Size size, dword *checksum)
{
    World *inner = spelled(self).inner;
    return inner->copy_data(inner, from, to, size, checksum);
}

int spelled_close_file(World *self, FILE *fp, const char *name, const File_Attributes *attributes, int keep)
{
    SpelledWorld &world = spelled(self);
    return world.inner->close_file(world.inner, fp, world.paths->spelled(name), attributes, keep);
}

int spelled_make_link(World *self, const char *name, const char *target, const Entry_Time *time)
{
    SpelledWorld &world = spelled(self);
    const std::string host_target = world.paths->spelled_target(name, target);
    return world.inner->make_link(world.inner, world.paths->spelled(name), host_target.c_str(), time);
}

int spelled_make_hard_link(World *self, const char *name, const char *existing, const File_Attributes *attributes)
{
    SpelledWorld &world = spelled(self);
    const std::string host_existing = world.paths->spelled(existing);  // spelled() reuses its buffer
    return world.inner->make_hard_link(world.inner, world.paths->spelled(name), host_existing.c_str(), attributes);
}

int spelled_set_directory_time(World *self, const char *name, const Entry_Time *time)
{
    SpelledWorld &world = spelled(self);
    return world.inner->set_directory_time(world.inner, world.paths->spelled(name), time);
}

int spelled_free_space(World *self, Free_Space *space)
{
    World *inner = spelled(self).inner;
    return inner->free_space(inner, space);
}

// The walk writes only inside the directory the archive names, which it
// makes new; a file inside it would be one it writes while reading it.
// Without --update the walk cannot make a directory that exists, so it
// would stop first; with it, it would not.  It is refused here with the
// reason.  Called in the directory the
// extraction runs in; `shown` is the file as the user named it.
void refuse_reading_from_inside(OpenedFile &opened, const std::filesystem::path &file,
                                const std::filesystem::path &shown)
{
    const OpenedFile::Records records = opened.records();
    records.in.clear();
    const auto name = format::read_directory_name(records.in, records.start, records.end);
    if (!name || name->empty() || Is_Unsafe_Directory_Name(name->c_str(), 0))
        return;  // the walk refuses it, or makes nothing
    std::error_code ec;
    const auto directory = std::filesystem::weakly_canonical(std::filesystem::current_path() / *name, ec);
    const auto source = ec ? std::filesystem::path() : std::filesystem::canonical(file, ec);
    if (!ec && lies_within(source, directory))
        throw Failure("refusing to extract " + quoted(shown) + ": it lies inside " +
                      quoted(directory) + ", the directory it would create");
}

// The walk judges names by the rules of the file's system, as its stub
// does and verify does: what that stub extracts is extracted here, and what
// it refuses is refused.
int run_walk(World *disk, const std::string &path, const format::SfxFile &sfx, FILE *out,
             FILE *reasons = stderr)
{
    const unsigned rules = name_rules(sfx.kind);
    HostPaths paths(rules);
    SpelledWorld spelled{{.open_archive = spelled_open,
                          .make_directory = spelled_make_directory,
                          .create_file = spelled_create_file,
                          .copy_data = disk->copy_data ? spelled_copy : nullptr,
                          .name_rules = rules,
                          .output_closed = 0,
                          .close_file = disk->close_file ? spelled_close_file : nullptr,
                          .make_link = disk->make_link ? spelled_make_link : nullptr,
                          .make_hard_link = disk->make_hard_link ? spelled_make_hard_link : nullptr,
                          .set_directory_time = disk->set_directory_time ? spelled_set_directory_time : nullptr,
                          .free_space = disk->free_space ? spelled_free_space : nullptr,
                          .update = disk->update,
                          .enter_target = nullptr,
                          .run_setup = nullptr,
                          .reason = disk->reason,
                          .threads = disk->threads},
                         disk, &paths};
    World *world = &spelled.base;
    std::fflush(stdout);
    // Each failure's reason follows it on stderr, in the stub's words.
    Walk walk{};
    walk.world = world;
    walk.path = path.c_str();
    walk.out = out;
    walk.reports.reasons = reasons;
    walk.reports.program = "qelpak";
    return Run_Extraction(&walk, sfx.data_offset, sfx.table_offset, sfx.blocks_offset) != FAILURE_NONE;
}

}  // namespace

int run_extract(const ExtractOptions &options)
{
    // The bar counts the archive's bytes as the walk passes them.
    const bool bar = Progress::wanted(options.quiet);
    OpenedFile file(options.file);
    const format::SfxFile &sfx = file.sfx();
    const std::uint64_t total =
        sfx.data_offset < sfx.file_size ? sfx.file_size - sfx.data_offset : 0;
    warn_unless_genuine(file.identity());
    warn_unless_decoded(file);
    // After the move into DIR the file is named by its absolute path, in
    // the walk's messages and below; the walk reads it through the
    // descriptor opened here.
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
    refuse_reading_from_inside(file, path, options.file);
    // A signal that ends the run takes the file being written with it.
    Posix_Catch_Signals();

    int status;
    if (!bar) {
        OpenedDisk opened{{}, file.fd()};
        Posix_World_Init(&opened.disk, opened_open);
        opened.disk.base.update = options.update;
        status = run_walk(&opened.disk.base, path, sfx, stdout);
        Posix_World_End(&opened.disk);
    } else {
        // The messages still reach stdout byte for byte as the stub writes
        // them; the stream only keeps them off the bar's line.
        Progress progress(total, true, "extracted");
        FILE *out = message_stream(stdout, progress);
        // The reasons too, since the bar is on stderr.
        FILE *reasons = out ? message_stream(stderr, progress) : nullptr;
        if (!reasons) {
            if (out)
                std::fclose(out);
            throw Failure(system_error_text("cannot set up the progress display"));
        }
        CountingWorld world(progress, file.fd(), sfx.data_offset, options.update);
        status = run_walk(&world.base, path, sfx, out, reasons);
        Posix_World_End(&world.disk);
        std::fclose(reasons);
        std::fclose(out);
        // Only what went well ends in a summary.
        if (status == 0)
            progress.complete();
        else
            progress.finish();
    }
    // As for the running file, the status is the extraction's: messages
    // that could not be written do not change it.
    return status;
}

}  // namespace qelpak::tool
