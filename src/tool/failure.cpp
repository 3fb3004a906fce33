/*
 * Formats errno as message text and loops over write(2) until a buffer is used up; both leave
 * errno as the reason, to be read before another call.
 */
#include "failure.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qelpak::tool {

std::string system_error_text(const std::string &what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qelpak::tool
