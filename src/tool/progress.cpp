#include "progress.hpp"

#include "failure.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace qelpak::tool {

namespace {

constexpr std::size_t narrowest_bar = 10;  // cells of '#' and '.'; fewer tell nothing

std::string human_size(double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": that is the next unit.
    while (bytes >= 1023.95 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

// "0:07", "12:34", "1:02:03".
std::string clock_time(double seconds)
{
    const auto whole = static_cast<unsigned long long>(std::max(0.0, seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

// "1,204".
std::string grouped(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// done * n / total, rounded down, for done below total: under n whenever
// some work is left, so that 100% and a full bar mean every byte.
std::uint64_t share_of(std::uint64_t done, std::uint64_t total, std::uint64_t n)
{
    if (n == 0 || done <= UINT64_MAX / n)
        return done * n / total;
    const auto share = static_cast<std::uint64_t>(static_cast<long double>(done) /
                                                  static_cast<long double>(total) *
                                                  static_cast<long double>(n));
    return std::min(share, n - 1);
}

unsigned whole_percent(std::uint64_t done, std::uint64_t total)
{
    if (total == 0 || done >= total)
        return 100;
    return static_cast<unsigned>(share_of(done, total, 100));
}

// A field of the line, and how long it is kept as the room shrinks: the
// one with the highest rank goes first.
struct Field {
    std::string text;
    int rank;
};

// A failed write is no reason to stop the work, so it is let go.
void put(const std::string &text) { write_all(STDERR_FILENO, text.data(), text.size()); }

}  // namespace

void RateMeter::add(Clock::time_point when, std::uint64_t done)
{
    samples_.push_back({when, done});
    // One sample older than the window stays, so that the rate always
    // spans the whole window once the work has run that long.
    while (samples_.size() > 2 && when - samples_[1].when >= window)
        samples_.pop_front();
}

std::optional<double> RateMeter::rate() const
{
    if (samples_.size() < 2)
        return std::nullopt;
    const Sample &first = samples_.front();
    const Sample &last = samples_.back();
    if (last.when - first.when < shortest_span)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    return static_cast<double>(last.done - first.done) / seconds;
}

std::string Progress::render(const BarState &state, unsigned columns)
{
    const std::uint64_t done = std::min(state.done, state.total);
    const unsigned percent = whole_percent(done, state.total);
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3u%%", percent);

    // In the order shown; the ranks say which goes first.
    std::vector<Field> fields;
    fields.push_back({percent_text, 0});
    // The sizes with the done part as wide as the total, so that the fields
    // behind them do not shift as it grows.
    std::string total_text = human_size(static_cast<double>(state.total));
    std::string done_text = human_size(static_cast<double>(done));
    if (done_text.size() < total_text.size())
        done_text.insert(0, total_text.size() - done_text.size(), ' ');
    const std::string sizes = done_text + " / " + total_text;
    if (state.finishing) {
        // What the wait is for outlasts the sizes, which say only 100%.
        fields.push_back({sizes, 2});
        fields.push_back({clock_time(state.elapsed), 3});
        fields.push_back({"finishing", 1});
    } else {
        fields.push_back({sizes, 1});
        if (state.rate)
            fields.push_back({human_size(std::max(0.0, *state.rate)) + "/s", 3});
        fields.push_back({clock_time(state.elapsed), 2});
        if (state.rate && *state.rate > 0 && done < state.total) {
            const double left = static_cast<double>(state.total - done) / *state.rate;
            fields.push_back({"ETA " + clock_time(std::ceil(left)), 4});
        }
    }

    const std::size_t room = columns > 1 ? columns - 1 : 0;
    constexpr std::size_t gap = 2;
    auto width_of = [&](const std::vector<Field> &shown) {
        std::size_t width = 0;
        for (const Field &field : shown)
            width += field.text.size();
        return width + (shown.empty() ? 0 : gap * (shown.size() - 1));
    };
    while (!fields.empty() && width_of(fields) > room) {
        const auto first_to_go = std::max_element(
            fields.begin(), fields.end(),
            [](const Field &a, const Field &b) { return a.rank < b.rank; });
        fields.erase(first_to_go);
    }
    if (fields.empty())
        return "";

    // The bar takes whatever room the fields leave, behind the percentage.
    std::string line = fields.front().text;
    const std::size_t used = width_of(fields);
    const std::size_t brackets = 1 + 2;  // " [" and "]"
    if (used + brackets + narrowest_bar <= room) {
        const std::size_t width = room - used - brackets;
        const auto filled = static_cast<std::size_t>(
            done >= state.total ? width : share_of(done, state.total, width));
        line += " [" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    }
    for (std::size_t k = 1; k < fields.size(); ++k)
        line += std::string(gap, ' ') + fields[k].text;
    return line;
}

std::string Progress::summary(const char *verb, std::uint64_t files, std::uint64_t bytes,
                              double seconds, unsigned columns, const std::optional<Outcome> &outcome)
{
    char time_text[32];
    if (seconds < 60)
        std::snprintf(time_text, sizeof time_text, "%.1f s", seconds);
    else
        std::snprintf(time_text, sizeof time_text, "%s", clock_time(seconds).c_str());
    // The pieces a line may break between: a number stays with its unit.
    std::vector<std::string> pieces = {verb, grouped(files) + (files == 1 ? " file," : " files,"),
                                       human_size(static_cast<double>(bytes))};
    if (outcome) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "(%.1f%%,",
                      bytes ? 100.0 * static_cast<double>(outcome->bytes) / static_cast<double>(bytes) : 0.0);
        pieces.insert(pieces.end(), {"to " + human_size(static_cast<double>(outcome->bytes)), ratio,
                                     outcome->note + ")"});
    }
    pieces.push_back("in " + std::string(time_text));
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    std::string text;
    std::size_t line = 0;  // length of the line being made
    for (const std::string &piece : pieces) {
        if (line > 0 && line + 1 + piece.size() > room) {
            text += '\n';
            line = 0;
        }
        if (line > 0) {
            text += ' ';
            ++line;
        }
        text += piece;
        line += piece.size();
    }
    return text + '\n';
}

unsigned terminal_columns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char *columns = std::getenv("COLUMNS")) {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(columns, &end, 10);
        if (errno == 0 && end != columns && *end == '\0' && n > 0 && n <= 10000)
            return static_cast<unsigned>(n);
    }
    return 80;
}

bool Progress::wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::uint64_t total, bool enabled, const char *verb)
    : total_(total), enabled_(enabled), verb_(verb), start_(Clock::now())
{
    if (enabled_)
        meter_.add(start_, 0);
}

Progress::~Progress() { finish(); }

void Progress::draw(Clock::time_point now)
{
    BarState state;
    state.done = done_;
    state.total = total_;
    state.rate = meter_.rate();
    state.elapsed = std::chrono::duration<double>(now - start_).count();
    state.finishing = finishing_;
    const std::string line = render(state, terminal_columns());
    std::string text = "\r" + line;
    if (line.size() < shown_width_)
        text += std::string(shown_width_ - line.size(), ' ') + "\r" + line;
    put(text);
    shown_width_ = line.size();
    last_draw_ = now;
    ever_drawn_ = true;
}

bool Progress::may_appear(Clock::time_point now) const
{
    return ever_drawn_ || total_ >= large_work || now - start_ >= patience;
}

void Progress::advance(std::uint64_t bytes)
{
    if (!enabled_ || finished_ || finishing_)
        return;
    done_ += bytes;
    const Clock::time_point now = Clock::now();
    if (!may_appear(now))
        return;
    // Also after clear(): between many short messages the bar comes back
    // at the usual pace, not after each one.
    if (ever_drawn_ && now - last_draw_ < redraw_interval)
        return;
    meter_.add(now, done_);
    draw(now);
}

void Progress::clear()
{
    stop_ticking();
    if (shown_width_ == 0)
        return;
    put("\r" + std::string(shown_width_, ' ') + "\r");
    shown_width_ = 0;
}

void Progress::finishing()
{
    if (!enabled_ || finished_ || finishing_)
        return;
    finishing_ = true;
    done_ = total_;
    const Clock::time_point now = Clock::now();
    if (!may_appear(now))
        return;
    draw(now);
    // The thread takes no signal: those that remove the output's temporary
    // file must reach the thread that holds them back around the rename.
    sigset_t all, previous;
    sigfillset(&all);
    if (::pthread_sigmask(SIG_BLOCK, &all, &previous) != 0)
        return;
    ticking_ = true;
    try {
        ticker_ = std::thread([this] {
            std::unique_lock lock(tick_mutex_);
            while (!tick_wake_.wait_for(lock, std::chrono::milliseconds(250),
                                        [this] { return !ticking_; }))
                draw(Clock::now());
        });
    } catch (const std::system_error &) {
        ticking_ = false;  // a clock that stands still, then
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Progress::stop_ticking()
{
    if (!ticker_.joinable())
        return;
    {
        const std::lock_guard lock(tick_mutex_);
        ticking_ = false;
    }
    tick_wake_.notify_one();
    ticker_.join();
}

void Progress::complete()
{
    if (!enabled_ || finished_)
        return;
    stop_ticking();
    finishing_ = false;
    done_ = total_;
    const Clock::time_point now = Clock::now();
    if (!may_appear(now)) {
        finish();
        return;
    }
    // The last state of the bar, then its line is the summary's.
    draw(now);
    const unsigned columns = terminal_columns();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string text = summary(verb_, files_, total_, seconds, columns, outcome_);
    const std::size_t first_line = text.find('\n');
    std::string out = "\r" + text.substr(0, first_line);
    if (first_line < shown_width_)
        out += std::string(shown_width_ - first_line, ' ');
    out += text.substr(first_line);
    put(out);
    shown_width_ = 0;
    finished_ = true;
}

void Progress::finish()
{
    if (finished_)
        return;
    clear();
    finished_ = true;
}

namespace {

struct Relay {
    FILE *inner;
    Progress *progress;
};

ssize_t message_write(void *cookie, const char *bytes, size_t size)
{
    auto *relay = static_cast<Relay *>(cookie);
    relay->progress->clear();
    const std::size_t written = std::fwrite(bytes, 1, size, relay->inner);
    if (std::fflush(relay->inner) != 0)
        return 0;
    return static_cast<ssize_t>(written);
}

int message_close(void *cookie)
{
    auto *relay = static_cast<Relay *>(cookie);
    const int status = std::fflush(relay->inner);
    delete relay;
    return status;
}

FILE *relay_stream(FILE *inner, Progress &progress, cookie_write_function_t *write,
                   cookie_close_function_t *close)
{
    auto *relay = new Relay{inner, &progress};
    FILE *stream = ::fopencookie(relay, "w", cookie_io_functions_t{nullptr, write, nullptr, close});
    if (!stream)
        delete relay;
    return stream;
}

}  // namespace

FILE *message_stream(FILE *inner, Progress &progress)
{
    FILE *stream = relay_stream(inner, progress, message_write, message_close);
    if (stream)
        std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    return stream;
}

}  // namespace qelpak::tool
