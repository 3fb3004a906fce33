/*
 * Reads the block index of a compressed archive and offers stored bytes as seekable C++ streams
 * with offsets from 0. read_blocks opens a block source just long enough to copy the index's
 * figures or the reason it was refused. StoredStream keeps such a source open and pulls decoded
 * bytes through its Buffer, while ShiftedStream's Buffer reads plain file bytes at a fixed shift.
 * Both buffers derive the reading position and the window's start from end_, so a refill, or a
 * seek that leaves the window, must change end_ and the get area together.
 */
#include "stored_stream.hpp"

#include "stream_source.hpp"
#include "systems.hpp"

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstring>

namespace qelpak::format {

std::string codec_name(std::uint32_t codec)
{
    // The codec mask holds numbers 0 to 31, so a larger one must not reach the bit macro; 40
    // becomes "codec 40".
    return codec < 32 ? codec_words(QELPAK_CODEC_BIT(codec)) : "codec " + std::to_string(codec);
}

namespace {

// The decoder's words for the source's fault: "block 3 of 12 is damaged:
// its checksum does not match the index".
std::string describe_fault(const Block_Source &blocks)
{
    char text[256];
    return Block_Fault_Describe(&blocks, text, sizeof text);
}

}  // namespace

// A refused index is a result, not an exception: problem is set, sound() turns false and the index
// figures stay 0. Only a failed read throws.
BlocksInfo read_blocks(std::istream &in, const std::string &shown, const SfxFile &sfx)
{
    BlocksInfo info;
    if (!sfx.has_blocks())
        return info;
    info.present = true;
    info.offset = sfx.blocks_offset;
    in.clear();
    StreamSource file(*in.rdbuf());
    Block_Source blocks{};
    Byte_Source *stored =
        Block_Source_Open(&blocks, file.get(), sfx.blocks_offset, sfx.data_offset, nullptr, 0);
    if (!stored) {
        if (blocks.fault == BLOCK_READ_FAILED)
            throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
        info.fault = blocks.fault;
        info.problem = describe_fault(blocks);
        return info;
    }
    info.codec = blocks.index.codec;
    info.largest = blocks.index.largest;
    info.count = blocks.index.count;
    info.stored_length = static_cast<std::uint64_t>(blocks.index.stored_length);
    // The lead byte at data_offset is not counted: a file of 1000 bytes with data_offset 600 has
    // 399 compressed bytes.
    info.compressed_length = sfx.file_size - sfx.data_offset - 1;
    // Closed before return because the block source reads through `file`, a local of this
    // function.
    Source_Close(stored);
    return info;
}

// The stored stream as a stream buffer: reads come out of a window of its
// own, filled from the block source, so that a seek inside the window
// costs nothing and one past it goes to the source, which decodes from
// the block that holds the offset.
class StoredStream::Buffer : public std::streambuf {
  public:
    Buffer(Block_Source *blocks, std::uint64_t length)
        : blocks_(blocks), source_(blocks ? &blocks->source : nullptr), length_(length)
    {
    }

    std::uint64_t fault_at() const { return fault_at_; }

  protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const std::size_t got = source_ ? Source_Read(source_, window_.data(), window_.size()) : 0;
        setg(window_.data(), window_.data(), window_.data() + got);
        // The source stands at end_ after each read, which the position arithmetic in seekoff and
        // seekpos relies on.
        end_ += got;
        note_fault(got < window_.size());
        return got ? traits_type::to_int_type(window_[0]) : traits_type::eof();
    }

    std::streamsize xsgetn(char *data, std::streamsize size) override
    {
        // What the window holds, then large reads straight from the source.
        std::streamsize done = std::min<std::streamsize>(size, egptr() - gptr());
        if (done > 0) {  // before the first read the window is null, which memcpy may not take
            std::memcpy(data, gptr(), static_cast<std::size_t>(done));
            gbump(static_cast<int>(done));
        }
        if (done == size || !source_)
            return done;
        // A remainder smaller than the window goes through underflow, so that many small reads
        // share one call to the source. With 536 bytes left in the window, a request for 100000
        // leaves 99464, more than 65536, and is read directly into the caller's memory.
        if (size - done < static_cast<std::streamsize>(window_.size()))
            return done + std::streambuf::xsgetn(data + done, size - done);
        const std::size_t got = Source_Read(source_, data + done, static_cast<std::size_t>(size - done));
        // The direct read moved end_ past what the window holds; an emptied window keeps seekpos
        // from taking old bytes for the ones just before end_.
        setg(window_.data(), window_.data(), window_.data());
        end_ += got;
        note_fault(got < static_cast<std::size_t>(size - done));
        return done + static_cast<std::streamsize>(got);
    }

    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override
    {
        const auto here = static_cast<off_type>(end_) - (egptr() - gptr());
        // Asking for the position, as tellg does, is answered without going through seekpos, so it
        // leaves window and source alone.
        if (dir == std::ios::cur && off == 0)
            return here;
        const off_type from = dir == std::ios::beg ? 0 : dir == std::ios::cur ? here : static_cast<off_type>(length_);
        return seekpos(from + off, which);
    }

    pos_type seekpos(pos_type pos, std::ios::openmode) override
    {
        const auto at = static_cast<off_type>(pos);
        if (at < 0 || static_cast<std::uint64_t>(at) > length_ || !source_)
            return pos_type(off_type(-1));
        // Inside the window: no call.
        const auto window_at = static_cast<off_type>(end_) - (egptr() - eback());
        // With end_ at 100000 and a full window of 65536, the window starts at 34464, and a seek
        // to 40000 puts the reading position 5536 bytes into it. Offset end_ itself counts as
        // inside: the window is then used up, and the source already stands there for the next
        // refill.
        if (at >= window_at && at <= static_cast<off_type>(end_)) {
            setg(eback(), eback() + (at - window_at), egptr());
            return pos;
        }
        setg(window_.data(), window_.data(), window_.data());
        if (Source_Position(source_, static_cast<File_Offset>(at)) != 0) {
            end_ = static_cast<std::uint64_t>(at);
            note_fault(true);
            return pos_type(off_type(-1));
        }
        end_ = static_cast<std::uint64_t>(at);
        return pos;
    }

  private:
    // The stream ends where a block failed: the first time, that is where.
    void note_fault(bool short_of_asked)
    {
        // A short read at the stream's regular end leaves the fault at BLOCK_OK and is not
        // recorded. Callers update end_ first, since it is what gets recorded: 1000 bytes got from
        // offset 65536 before a failure give 66536. Later failures do not overwrite it.
        if (short_of_asked && !fault_noted_ && blocks_->fault != BLOCK_OK) {
            fault_noted_ = true;
            fault_at_ = end_;
        }
    }

    Block_Source *blocks_;
    Byte_Source *source_;
    std::uint64_t length_;
    bool fault_noted_ = false;
    std::uint64_t fault_at_ = 0;
    std::uint64_t end_ = 0;  // the offset of the window's end
    std::array<char, 1 << 16> window_{};
};

StoredStream::StoredStream(std::unique_ptr<std::istream> file, const SfxFile &sfx, const Block_Threads *threads,
                           unsigned workers)
    : std::istream(nullptr), file_(std::move(file)),
      file_source_(std::make_unique<StreamSource>(*file_->rdbuf())), blocks_(std::make_unique<Block_Source>())
{
    *blocks_ = {};
    Byte_Source *stored =
        Block_Source_Open(blocks_.get(), file_source_->get(), sfx.blocks_offset, sfx.data_offset, threads, workers);
    // Dropping the source marks the index as refused: fault() then answers BLOCK_DAMAGED_INDEX
    // whatever the reason was, held() is 0 and fault_text() is empty. read_blocks is the way to
    // the actual reason.
    if (!stored)
        blocks_.reset();
    buffer_ = std::make_unique<Buffer>(blocks_.get(),
                                       stored ? static_cast<std::uint64_t>(blocks_->index.stored_length) : 0);
    // The base was built without a buffer and so started with badbit set; rdbuf() also clears the
    // state, which makes the stream readable.
    rdbuf(buffer_.get());
}

StoredStream::~StoredStream()
{
    // The source is closed here, before the members go, because it reads through file_source_ and
    // file_.
    rdbuf(nullptr);
    if (blocks_)
        Source_Close(&blocks_->source);
}

Block_Fault StoredStream::fault() const { return blocks_ ? blocks_->fault : BLOCK_DAMAGED_INDEX; }

std::uint32_t StoredStream::fault_block() const { return blocks_ ? blocks_->fault_block : 0; }

std::uint64_t StoredStream::fault_at() const { return buffer_->fault_at(); }

std::uint64_t StoredStream::held() const
{
    if (!blocks_)
        return 0;
    // Needs fault_at() only once there is a fault; without one that is 0 and says nothing about
    // the length.
    return fault() != BLOCK_OK ? fault_at() : static_cast<std::uint64_t>(blocks_->index.stored_length);
}

std::string StoredStream::fault_text() const
{
    if (!blocks_ || fault() == BLOCK_OK)
        return {};
    return describe_fault(*blocks_);
}

class ShiftedStream::Buffer : public std::streambuf {
  public:
    Buffer(std::istream &file, std::uint64_t base, std::size_t block) : file_(file), base_(base), block_(block)
    {
        setg(block_.data(), block_.data(), block_.data());
    }

  protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // A read that came up short at the file's end leaves failbit set, and seekg would then do
        // nothing.
        file_.clear();
        // Each refill seeks anew, so the file's own position need not be kept: with base 601 and
        // end_ 65536 it reads from file offset 66137.
        file_.seekg(static_cast<std::streamoff>(base_ + end_));
        file_.read(block_.data(), static_cast<std::streamsize>(block_.size()));
        const auto got = static_cast<std::size_t>(file_.gcount());
        // Thrown out of the buffer, this reaches the istream's read functions, which turn it into
        // badbit, so a failed read differs from a plain end.
        if (file_.bad())
            throw std::ios_base::failure("cannot read the archive");
        setg(block_.data(), block_.data(), block_.data() + got);
        end_ += got;
        return got ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        // The buffer does not know the stream's length, so seeking from the end is refused.
        if (direction == std::ios_base::end)
            return pos_type(off_type(-1));
        const auto here = static_cast<off_type>(end_) - (egptr() - gptr());
        return seekpos(pos_type(direction == std::ios_base::cur ? here + offset : offset), which);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        const auto at = static_cast<off_type>(position);
        if (at < 0)
            return pos_type(off_type(-1));
        const auto begin = static_cast<off_type>(end_) - (egptr() - eback());
        if (at >= begin && at <= static_cast<off_type>(end_)) {
            setg(eback(), eback() + (at - begin), egptr());
        } else {
            // No file access here: an offset past the end is accepted, and the next underflow
            // finds no bytes and reports the end.
            end_ = static_cast<std::uint64_t>(at);
            setg(block_.data(), block_.data(), block_.data());
        }
        return position;
    }

  private:
    std::istream &file_;
    std::uint64_t base_;
    std::vector<char> block_;
    std::uint64_t end_ = 0;  // the stream offset of egptr()
};

// A block size of 0 is raised to 1, since an empty window would make every refill look like the
// end of the stream.
ShiftedStream::ShiftedStream(std::unique_ptr<std::istream> file, std::uint64_t base, std::size_t block)
    : std::istream(nullptr), file_(std::move(file)),
      buffer_(std::make_unique<Buffer>(*file_, base, std::max<std::size_t>(block, 1)))
{
    rdbuf(buffer_.get());
}

ShiftedStream::~ShiftedStream() = default;

}  // namespace qelpak::format
