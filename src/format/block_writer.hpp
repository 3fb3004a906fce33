// Writing a compressed archive (layout.h): the stored stream cut into
// blocks, each compressed on its own, written in order behind the lead
// byte; and the block index that tells where each one lies.
#pragma once

#include "layout.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qelpak::format {

// One row of the index.
struct BlockRow {
    std::uint32_t compressed = 0;  // bytes of its frame in the file
    std::uint32_t stored = 0;      // bytes it decodes to
    std::uint32_t checksum = 0;    // CRC-32C of its compressed bytes
};

struct BlockIndex {
    std::uint32_t codec = 0;    // QELPAK_CODEC_*
    std::uint32_t largest = 0;  // the most stored bytes a block holds: the largest row's
    std::uint64_t stored_length = 0;
    std::vector<BlockRow> rows;
};

// The blocks a stored stream of `stored_length` bytes is cut into: at
// least one, so that even an empty stream has its frame.
std::uint64_t block_count(std::uint64_t stored_length, std::uint32_t largest);

// The index's bytes for `count` blocks, its checksum included.
std::uint64_t block_index_size(std::uint64_t count);

// The whole index, its checksum included.
std::string encode_block_index(const BlockIndex &index);

// A codec's compressor, one for each thread: it compresses one block's
// stored bytes into one frame that decodes to exactly them, its window no
// larger than the block.
class BlockEncoder {
  public:
    virtual ~BlockEncoder() = default;
    virtual void encode(std::span<const char> stored, std::vector<char> &frame) = 0;
};

using EncoderFactory = std::function<std::unique_ptr<BlockEncoder>()>;

// Takes the stored stream in order and hands the lead byte, then each
// compressed block in order, to `sink`, always on the caller's thread.
// Blocks are compressed on up to `threads` threads; at most a few blocks
// more than there are threads are held at a time, so memory stays bounded
// whatever the stream's length.  A failure of an encoder, or an exception
// from `sink`, comes out of the next call that meets it; a writer that is
// destroyed unfinished stops its threads.
class BlockWriter {
  public:
    using Sink = std::function<void(std::span<const char>)>;

    BlockWriter(std::uint32_t codec, std::uint32_t largest, unsigned threads, EncoderFactory encoders,
                Sink sink);
    ~BlockWriter();
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    // The stored stream's bytes so far: where the next byte lands in it.
    std::uint64_t position() const { return position_; }

    void write(std::span<const char> bytes);
    // Room for the stream's next bytes in the block being filled (never
    // empty), for a reader to fill in place; advance() takes what it put.
    std::span<char> room();
    void advance(std::size_t bytes);

    // Compresses what is left and waits for every block: the index, whose
    // largest is that of the largest block written.
    BlockIndex finish();

  private:
    struct Job {
        std::unique_ptr<char[]> stored;
        std::size_t stored_size = 0;
        std::vector<char> frame;
        std::uint32_t checksum = 0;
        bool done = false;
    };

    void submit();
    void work(BlockEncoder &encoder);
    void drain(bool wait_for_all);
    void stop();

    BlockIndex index_;
    EncoderFactory encoders_;
    Sink sink_;
    std::unique_ptr<char[]> filling_;  // the block being filled: `largest` bytes
    std::size_t filled_ = 0;
    std::uint64_t position_ = 0;
    std::size_t in_flight_limit_;

    std::mutex mutex_;
    std::condition_variable work_ready_;  // a job to take, or stopping
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> queue_;    // submitted and not yet written, in stream order
    std::deque<std::shared_ptr<Job>> pending_;  // of those, the ones no thread took yet
    std::size_t busy_ = 0;                      // threads encoding
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    unsigned thread_count_;
    std::unique_ptr<BlockEncoder> own_encoder_;  // with no threads: on the caller's
};

}  // namespace qelpak::format
