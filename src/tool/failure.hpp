#pragma once

#include <stdexcept>
#include <string>

namespace qelpak::tool {

// A failure to report as "qelpak: ..." with exit status 1.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "what: strerror(errno)", for failed system calls.
std::string system_error_text(const std::string &what);

// Writes all `size` bytes to `fd`, retrying short and interrupted writes;
// false, with errno set, when the descriptor takes no more.
bool write_all(int fd, const char *bytes, std::size_t size);

}  // namespace qelpak::tool
