#include "opened_file.hpp"

#include "inspection.hpp"
#include "../platform/posix/posix_world.h"
#include "stub.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <unistd.h>

namespace qelpak::tool {

namespace {

namespace fs = std::filesystem;

// What a path that is not a regular file is, as the refusal says it.
std::string special_file_kind(const fs::file_status &status)
{
    if (fs::is_fifo(status))
        return "a FIFO";
    if (fs::is_socket(status))
        return "a socket";
    if (fs::is_block_file(status) || fs::is_character_file(status))
        return "a device";
    return "a special file";
}

}  // namespace

OpenedFile::OpenedFile(const std::filesystem::path &path)
    : path_(path), shown_("'" + path.string() + "'")
{
    // Looked at before it is opened: opening a FIFO waits for a writer,
    // and opening a device may do what the device does.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status))
        throw format::FormatError(shown_ + " is a directory");
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw format::FormatError(shown_ + " is not a regular file (" + special_file_kind(status) + ")");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
        throw format::FormatError("cannot open " + shown_ + ": " + std::strerror(errno));
    stream_ = std::make_unique<DescriptorStream>(fd_, shown_);
}

OpenedFile::~OpenedFile()
{
    stored_.reset();
    stream_.reset();
    ::close(fd_);
}

std::unique_ptr<std::istream> OpenedFile::reader(std::size_t block) const
{
    return std::make_unique<DescriptorStream>(fd_, shown_, block);
}

const format::SfxFile &OpenedFile::sfx()
{
    if (!sfx_)
        sfx_ = format::locate_archive(*stream_, shown_);
    return *sfx_;
}

void OpenedFile::locate_as(const format::SfxFile &sfx)
{
    sfx_ = sfx;
    table_.reset();
    identity_.reset();
    blocks_.reset();
    stored_.reset();
    every_block_.reset();
}

const format::EntryTableInfo &OpenedFile::table()
{
    if (!table_)
        table_ = format::read_entry_table(*stream_, shown_, sfx());
    return *table_;
}

const format::StubIdentity &OpenedFile::identity()
{
    if (!identity_)
        identity_ = format::identify_stub(*stream_, shown_, sfx(), carried_stubs(),
                                          gap_table(table(), blocks()));
    return *identity_;
}

const format::BlocksInfo &OpenedFile::blocks()
{
    if (!blocks_) {
        const auto in = reader();
        blocks_ = format::read_blocks(*in, shown_, sfx());
    }
    return *blocks_;
}

OpenedFile::Records OpenedFile::records()
{
    const format::SfxFile &located = sfx();
    if (behind_lead()) {
        if (!stored_)
            stored_ = records_reader();
        const std::uint64_t start = std::uint64_t{located.data_offset} + 1;
        return {*stored_, 0, located.file_size > start ? located.file_size - start : 0};
    }
    if (!located.has_blocks())
        return {*stream_, located.data_offset, located.file_size};
    if (!blocks().sound())
        return {*stream_, 0, 0};
    if (!stored_)
        stored_ = std::make_unique<format::StoredStream>(reader(), located, &Posix_Threads,
                                                         Posix_Threads.processors(&Posix_Threads));
    return {*stored_, 0, blocks().stored_length};
}

std::unique_ptr<std::istream> OpenedFile::records_reader(std::size_t block)
{
    if (behind_lead())
        return std::make_unique<format::ShiftedStream>(reader(block), std::uint64_t{sfx().data_offset} + 1, block);
    if (!sfx().has_blocks())
        return reader(block);
    return std::make_unique<format::StoredStream>(reader(), sfx(), &Posix_Threads,
                                                  Posix_Threads.processors(&Posix_Threads));
}

namespace {

OpenedFile::BlockFault fault_of(const format::StoredStream &stream)
{
    return {stream.fault(), stream.fault_block(), stream.fault_at(), stream.fault_text()};
}

}  // namespace

void OpenedFile::read_every_block()
{
    every_block_ = BlockFault{};
    if (!compressed() || !blocks().sound())
        return;
    const auto in = records_reader();
    std::vector<char> block(1 << 20);
    while (in->read(block.data(), static_cast<std::streamsize>(block.size())))
        ;
    *every_block_ = fault_of(static_cast<const format::StoredStream &>(*in));
}

OpenedFile::BlockFault OpenedFile::block_fault_met() const
{
    if (every_block_)
        return *every_block_;
    const auto *stored = dynamic_cast<const format::StoredStream *>(stored_.get());
    return stored ? fault_of(*stored) : BlockFault{};
}

FILE *duplicate_stream(int fd, char *buffer, std::size_t size)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    FILE *stream = ::lseek(copy, 0, SEEK_SET) == 0 ? ::fdopen(copy, "rb") : nullptr;
    if (!stream) {
        const int why = errno;
        ::close(copy);
        errno = why;
        return nullptr;
    }
    if (buffer)
        std::setvbuf(stream, buffer, _IOFBF, size);
    return stream;
}

}  // namespace qelpak::tool
