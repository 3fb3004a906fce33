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

}  // namespace qelpak::tool
