/*
 * Cuts a stream into blocks, has each one encoded, and passes the frames to a sink in stream order
 * while collecting the index rows. Bytes enter through write(), or room() and advance(); a full
 * block goes to submit(), which encodes it at once or queues it for work() on a thread, and
 * drain() takes finished jobs from the front. The mutex guards the two queues, the busy count, the
 * failure and the stop flag; the index, the sink and the block being filled belong to the caller's
 * thread. finish() comes last.
 */
#include "block_writer.hpp"

#include "archive.hpp"
#include "checksum.h"

#include <algorithm>

namespace qelpak::format {

std::uint64_t block_count(std::uint64_t stored_length, std::uint32_t largest)
{
    // Rounds up, so with a largest of 10, lengths 0 and 10 give 1 and length 11 gives 2. It
    // divides by `largest`, which must not be 0.
    return std::max<std::uint64_t>(1, (stored_length + largest - 1) / largest);
}

std::uint64_t block_index_size(std::uint64_t count)
{
    return QELPAK_INDEX_HEADER_SIZE + count * QELPAK_INDEX_ROW_SIZE + QELPAK_TABLE_CHECKSUM_SIZE;
}

namespace {

void append_little_endian(std::string &out, std::uint64_t value, std::size_t width)
{
    // Low byte first: 0x0102 at width 4 becomes 02 01 00 00.
    for (std::size_t k = 0; k < width; ++k)
        out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

}  // namespace

std::string encode_block_index(const BlockIndex &index)
{
    static constexpr char magic[] = {QELPAK_INDEX_MAGIC_BYTES};
    const std::uint64_t size = block_index_size(index.rows.size());
    std::string out(std::begin(magic), std::end(magic));
    out.reserve(size);
    append_little_endian(out, QELPAK_INDEX_VERSION, 4);
    append_little_endian(out, size, 4);
    append_little_endian(out, index.codec, 4);
    append_little_endian(out, index.largest, 4);
    append_little_endian(out, index.rows.size(), 4);
    append_little_endian(out, index.stored_length, 8);
    for (const BlockRow &row : index.rows) {
        append_little_endian(out, row.compressed, 4);
        append_little_endian(out, row.stored, 4);
        append_little_endian(out, row.checksum, 4);
    }
    // Taken before its own four bytes are appended, so it covers everything from the magic to the
    // last row.
    append_little_endian(out, checksum_of(out), 4);
    return out;
}

BlockWriter::BlockWriter(std::uint32_t codec, std::uint32_t largest, unsigned threads,
                         EncoderFactory encoders, Sink sink)
    : encoders_(std::move(encoders)), sink_(std::move(sink)),
      // Each thread busy, and as many blocks again done or waiting: the
      // writer never waits for a thread that has nothing to do.
      in_flight_limit_(2 * std::max(threads, 1u)), thread_count_(threads)
{
    if (largest == 0 || largest > QELPAK_BLOCK_MAX)
        throw FormatError("a block of " + std::to_string(largest) + " bytes is outside 1 to " +
                          std::to_string(QELPAK_BLOCK_MAX));
    index_.codec = codec;
    index_.largest = largest;
    static constexpr char lead[] = {QELPAK_BLOCKS_LEAD};
    // The sink is called during construction already, so whatever it writes to must be ready by
    // then.
    sink_(lead);
}

BlockWriter::~BlockWriter() { stop(); }

void BlockWriter::stop()
{
    {
        // Set under the mutex, or a worker that has just tested the flag could go to sleep after
        // the notify and never be joined. A worker in the middle of a block finishes it first;
        // jobs still pending are left.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
    threads_.clear();
}

std::span<char> BlockWriter::room()
{
    // A full block is submitted only when more room is asked for, so a stream ending exactly on a
    // block's edge leaves that block to finish() and no empty one follows.
    if (filled_ == index_.largest)
        submit();
    if (!filling_)
        filling_ = std::make_unique_for_overwrite<char[]>(index_.largest);
    return {filling_.get() + filled_, index_.largest - filled_};
}

void BlockWriter::advance(std::size_t bytes)
{
    filled_ += bytes;
    position_ += bytes;
}

void BlockWriter::write(std::span<const char> bytes)
{
    while (!bytes.empty()) {
        const std::span<char> space = room();
        const std::size_t n = std::min(space.size(), bytes.size());
        std::copy_n(bytes.begin(), n, space.begin());
        advance(n);
        bytes = bytes.subspan(n);
    }
}

void BlockWriter::submit()
{
    auto job = std::make_shared<Job>();
    job->stored = std::move(filling_);
    job->stored_size = filled_;
    filled_ = 0;
    if (thread_count_ <= 1) {
        if (!own_encoder_)
            own_encoder_ = encoders_();
        own_encoder_->encode({job->stored.get(), job->stored_size}, job->frame);
        index_.rows.push_back({static_cast<std::uint32_t>(job->frame.size()),
                               static_cast<std::uint32_t>(job->stored_size), checksum_of(job->frame)});
        sink_(job->frame);
        return;
    }
    // Makes space before queueing: with 4 threads the limit is 8, so at most 7 jobs remain and
    // this one is the eighth.
    drain(false);
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(job);
        pending_.push_back(job);
        // A thread is added only when the work outnumbers the threads: with 2 threads busy and
        // this job pending, 3 exceeds 2.
        if (threads_.size() < thread_count_ && threads_.size() < pending_.size() + busy_)
            threads_.emplace_back([this] {
                std::unique_ptr<BlockEncoder> encoder;
                try {
                    encoder = encoders_();
                } catch (...) {
                    const std::lock_guard failing(mutex_);
                    if (!failure_)
                        failure_ = std::current_exception();
                    // Wakes a drain() that may be waiting for a job this thread will now never
                    // take.
                    job_done_.notify_all();
                    return;
                }
                work(*encoder);
            });
    }
    work_ready_.notify_one();
}

void BlockWriter::work(BlockEncoder &encoder)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            return;
        const std::shared_ptr<Job> job = pending_.front();
        pending_.pop_front();
        ++busy_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            encoder.encode({job->stored.get(), job->stored_size}, job->frame);
            job->checksum = checksum_of(job->frame);
        } catch (...) {
            failed = std::current_exception();
        }
        job->stored.reset();  // its memory back at once
        lock.lock();
        --busy_;
        // Set after a failure too; drain() looks at the failure first, so the incomplete frame
        // does not reach the sink.
        job->done = true;
        if (failed && !failure_)
            failure_ = failed;
        job_done_.notify_all();
    }
}

void BlockWriter::drain(bool wait_for_all)
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            job_done_.wait(lock, [&] {
                if (failure_ || queue_.empty() || queue_.front()->done)
                    return true;
                // Not done yet: wait only when the writer may hold no more.
                return !wait_for_all && queue_.size() < in_flight_limit_;
            });
            // The failure stays set, so every later drain() throws it again.
            if (failure_)
                std::rethrow_exception(failure_);
            if (queue_.empty() || !queue_.front()->done)
                return;
            job = queue_.front();
            queue_.pop_front();
        }
        // The lock is released by now, so a slow sink does not hold up the workers.
        index_.rows.push_back({static_cast<std::uint32_t>(job->frame.size()),
                               static_cast<std::uint32_t>(job->stored_size), job->checksum});
        sink_(job->frame);
    }
}

BlockIndex BlockWriter::finish()
{
    if (filled_ > 0)
        submit();
    // Must come before stop(), which would leave pending jobs unencoded.
    if (thread_count_ > 1)
        drain(true);
    stop();
    index_.stored_length = position_;
    // What the blocks hold, not what they could have: a reader sizes its
    // buffers by it, and a small archive's one block is small.
    index_.largest = 0;
    for (const BlockRow &row : index_.rows)
        index_.largest = std::max(index_.largest, row.stored);
    return std::move(index_);
}

}  // namespace qelpak::format
