#include "progress.hpp"

#include "failure.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qelpak::tool {

namespace {

constexpr unsigned widest_bar = 30;
constexpr unsigned narrowest_bar = 10;

std::string human_size(double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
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

unsigned terminal_columns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// A bar that cannot be drawn is no reason to stop the work, so a failed
// write is let go.
void put(const std::string &text) { write_all(STDERR_FILENO, text.data(), text.size()); }

}  // namespace

bool Progress::wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::uint64_t total, bool enabled)
    : total_(total), enabled_(enabled), start_(Clock::now())
{
}

Progress::~Progress() { finish(); }

std::string Progress::render(std::uint64_t done, std::uint64_t total, double rate,
                             unsigned columns)
{
    done = std::min(done, total);
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%4u%%", static_cast<unsigned>(fraction * 100));

    std::string tail = "  " + human_size(static_cast<double>(done)) + " / " +
                       human_size(static_cast<double>(total));
    if (rate >= 0)
        tail += "  " + human_size(rate) + "/s";

    // Stay short of the last column: a line that fills it makes some
    // terminals wrap, and "\r" then no longer reaches its start.
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    const std::size_t fixed = std::char_traits<char>::length(percent) + 3 + tail.size();
    std::string line = percent;
    if (fixed + narrowest_bar <= room) {
        const std::size_t width = std::min<std::size_t>(widest_bar, room - fixed);
        const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
        line += " [" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    }
    line += tail;
    if (line.size() > room)
        line.resize(room);
    return line;
}

void Progress::draw(Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // A rate from the first few milliseconds says nothing.
    const double rate = seconds >= 0.05 ? static_cast<double>(done_) / seconds : -1;
    const std::string line = render(done_, total_, rate, terminal_columns());
    std::string text = "\r" + line;
    if (line.size() < shown_width_)
        text += std::string(shown_width_ - line.size(), ' ') + "\r" + line;
    put(text);
    shown_width_ = line.size();
    last_draw_ = now;
    ever_drawn_ = true;
}

void Progress::advance(std::uint64_t bytes)
{
    if (!enabled_ || finished_)
        return;
    done_ += bytes;
    const Clock::time_point now = Clock::now();
    if (!ever_drawn_) {
        if (total_ < large_work && now - start_ < patience)
            return;
    } else if (now - last_draw_ < redraw_interval) {
        // Also after clear(): between many short messages the bar comes
        // back at the usual pace, not after each one.
        return;
    }
    draw(now);
}

void Progress::clear()
{
    if (shown_width_ == 0)
        return;
    put("\r" + std::string(shown_width_, ' ') + "\r");
    shown_width_ = 0;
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
