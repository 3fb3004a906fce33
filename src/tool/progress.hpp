// A progress bar on stderr for work counted in bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qelpak::tool {

class Progress {
  public:
    using Clock = std::chrono::steady_clock;

    // Work of at least this many bytes shows the bar from the start; less
    // shows it only once it has taken longer than `patience`.
    static constexpr std::uint64_t large_work = 16u << 20;
    static constexpr Clock::duration patience = std::chrono::milliseconds(500);
    static constexpr Clock::duration redraw_interval = std::chrono::milliseconds(100);

    // True when a bar may be shown at all: not asked to be quiet, and
    // stderr is a terminal, so that nothing lands in a log or a pipe.
    static bool wanted(bool quiet);

    // A bar for `total` bytes.  When `enabled` is false every call does
    // nothing.
    Progress(std::uint64_t total, bool enabled);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    bool enabled() const { return enabled_; }

    // `bytes` more are done; redraws when it is time to.
    void advance(std::uint64_t bytes);

    // Erases the bar, if it is on the screen, so that other output can take
    // its line; the next advance() draws it again below.
    void clear();

    // The work is over: the bar goes for good.
    void finish();

    // One line of the bar for `done` of `total` bytes at `rate` bytes per
    // second (negative: not known yet), at most `columns` wide.
    static std::string render(std::uint64_t done, std::uint64_t total, double rate,
                              unsigned columns);

  private:
    void draw(Clock::time_point now);

    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    bool finished_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
    bool ever_drawn_ = false;
    std::size_t shown_width_ = 0;  // columns the bar occupies now; 0: not shown
};

// A line-buffered stream over `inner` that takes the bar off the screen
// before each write and flushes `inner` after it, so that messages and the
// bar never share a line when both go to one terminal.  Closing it flushes
// but does not close `inner`.
FILE *message_stream(FILE *inner, Progress &progress);

}  // namespace qelpak::tool
