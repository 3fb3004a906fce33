// A progress bar on stderr for work counted in bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

namespace qelpak::tool {

// The rate of work over the last few seconds: samples of the amount done
// so far, and the rate from the oldest one still inside the window.  A
// pause shows as a falling rate at once, not after minutes as an average
// since the start would.
class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration window = std::chrono::seconds(5);
    // Samples closer together than this say more about the clock than
    // about the work: no rate until the samples span this long.
    static constexpr Clock::duration shortest_span = std::chrono::milliseconds(250);

    void add(Clock::time_point when, std::uint64_t done);
    // Bytes per second; nullopt while the samples span too little time.
    std::optional<double> rate() const;

  private:
    struct Sample {
        Clock::time_point when;
        std::uint64_t done;
    };
    std::deque<Sample> samples_;
};

// What one line of the bar shows.
struct BarState {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<double> rate;  // bytes per second, recently
    double elapsed = 0;          // seconds since the work began
    bool finishing = false;      // every byte is written; the output is being made durable
};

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

    // A bar for `total` bytes; `verb` ("stored", "extracted") starts the
    // summary line.  When `enabled` is false every call does nothing.
    Progress(std::uint64_t total, bool enabled, const char *verb);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    bool enabled() const { return enabled_; }

    // `bytes` more are done; redraws when it is time to.
    void advance(std::uint64_t bytes);
    // One more file is done, for the summary.
    void count_file() { ++files_; }
    // What the work made of the bytes, for the summary: `bytes` of output,
    // and a note on how ("zstd").
    void set_outcome(std::uint64_t bytes, std::string note)
    {
        outcome_ = Outcome{bytes, std::move(note)};
    }

    // Erases the bar, if it is on the screen, so that other output can take
    // its line; the next advance() draws it again below.
    void clear();

    // Every byte is written and what remains is to make the output last
    // (flush, rename): the bar says so at once, since that may take
    // seconds in which nothing else moves, and its clock keeps going
    // meanwhile, redrawn by a thread of its own until complete() or
    // finish().
    void finishing();

    // The work succeeded: the bar shows 100% and gives its line to the
    // summary, if it was on the screen at all.  Work too short to show
    // the bar leaves nothing.
    void complete();

    // The work is over: the bar goes for good.  After a failure this is
    // all, with no summary.
    void finish();

    // One line of the bar, at most `columns` - 1 wide, so that it never
    // reaches the last column (some terminals wrap there, and "\r" then no
    // longer reaches its start).  What does not fit is left out field by
    // field, never cut: first the bar itself, then the time left, the
    // rate, the time taken and the sizes; the percentage stays to the
    // last, and goes only below 5 columns.
    static std::string render(const BarState &state, unsigned columns);

    // Output of `bytes`, made `note`'s way, from the work's bytes.
    struct Outcome {
        std::uint64_t bytes = 0;
        std::string note;
    };

    // The summary of finished work, "extracted 1,204 files, 2.0 GiB in
    // 1.3 s", with an outcome "compressed 3 files, 24.0 MiB to 2.1 MiB
    // (8.8%, zstd) in 3.0 s", broken between its values to lines of at
    // most `columns` - 1 where it is wider; each line ends in '\n'.
    static std::string summary(const char *verb, std::uint64_t files, std::uint64_t bytes,
                               double seconds, unsigned columns,
                               const std::optional<Outcome> &outcome = std::nullopt);

  private:
    void draw(Clock::time_point now);
    bool may_appear(Clock::time_point now) const;
    void stop_ticking();

    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t files_ = 0;
    bool enabled_;
    const char *verb_;
    std::optional<Outcome> outcome_;
    bool finished_ = false;
    bool finishing_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
    bool ever_drawn_ = false;
    std::size_t shown_width_ = 0;  // columns the bar occupies now; 0: not shown
    RateMeter meter_;
    // While finishing: the thread that redraws the clock, and what it
    // shares with the rest; it alone draws until it is stopped.
    std::thread ticker_;
    std::mutex tick_mutex_;
    std::condition_variable tick_wake_;
    bool ticking_ = false;
};

// The terminal's width on stderr: its window size, else $COLUMNS, else 80.
unsigned terminal_columns();

// A line-buffered stream over `inner` that takes the bar off the screen
// before each write and flushes `inner` after it, so that messages and the
// bar never share a line when both go to one terminal.  Closing it flushes
// but does not close `inner`.
FILE *message_stream(FILE *inner, Progress &progress);

}  // namespace qelpak::tool
