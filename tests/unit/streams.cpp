#include "streams.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelpak::test {

namespace {

struct Reader {
    std::string data;
    std::size_t fail_after;
    std::size_t position = 0;
};

ssize_t reader_read(void *cookie, char *buf, std::size_t size)
{
    auto &r = *static_cast<Reader *>(cookie);
    std::size_t limit = r.data.size();
    if (r.fail_after != std::string::npos) {
        if (r.position >= r.fail_after) {
            errno = EIO;
            return -1;
        }
        limit = std::min(limit, r.fail_after);
    }
    if (r.position >= limit)
        return 0;
    const std::size_t n = std::min(size, limit - r.position);
    std::memcpy(buf, r.data.data() + r.position, n);
    r.position += n;
    return static_cast<ssize_t>(n);
}

int reader_seek(void *cookie, off64_t *offset, int whence)
{
    auto &r = *static_cast<Reader *>(cookie);
    off64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<off64_t>(r.position);
    else if (whence == SEEK_END)
        base = static_cast<off64_t>(r.data.size());
    const off64_t target = base + *offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    r.position = static_cast<std::size_t>(target);
    *offset = target;
    return 0;
}

int reader_close(void *cookie)
{
    delete static_cast<Reader *>(cookie);
    return 0;
}

struct Writer {
    std::size_t accept;
    std::string *sink;
};

ssize_t writer_write(void *cookie, const char *buf, std::size_t size)
{
    auto &w = *static_cast<Writer *>(cookie);
    // A cookie writer reports failure with 0, never a negative count:
    // glibc takes the return value as a byte count.
    if (w.accept == 0) {
        errno = ENOSPC;
        return 0;
    }
    const std::size_t n = std::min(size, w.accept);
    if (w.sink)
        w.sink->append(buf, n);
    w.accept -= n;
    return static_cast<ssize_t>(n);
}

int writer_close(void *cookie)
{
    delete static_cast<Writer *>(cookie);
    return 0;
}

}  // namespace

FILE *open_reader(std::string data, std::size_t fail_after)
{
    auto *r = new Reader{std::move(data), fail_after};
    FILE *fp = fopencookie(r, "rb", {reader_read, nullptr, reader_seek, reader_close});
    if (!fp)
        delete r;
    return fp;
}

FILE *open_failing_writer(std::size_t accept, std::string *sink)
{
    auto *w = new Writer{accept, sink};
    FILE *fp = fopencookie(w, "wb", {nullptr, writer_write, nullptr, writer_close});
    if (!fp)
        delete w;
    return fp;
}

}  // namespace qelpak::test
