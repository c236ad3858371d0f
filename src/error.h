// Failure kinds used inside the library.
//
// Expression code reports failures by throwing; the export frame (exports.h) is the only place
// that catches, so no exception ever leaves the library.
//   Error  - a user-facing failure: its text becomes the thread's last-error message unchanged.
//   Fault  - a broken internal invariant (missing input, zero window, ...): the host sees "PANIC",
//            and the description goes to the fault reporter.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrel {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& description) : std::runtime_error(description) {}
};

// Kernel error texts shared by the kernels, strategies and account replays.
inline Error length_mismatch(std::size_t left, std::size_t right) {
  return Error("The length of both vec doesn't match, left: " + std::to_string(left) +
               " right: " + std::to_string(right));
}

[[noreturn]] inline void fault(const std::string& description) { throw Fault(description); }

// Checks an internal invariant; a failure is a fault, never an error value.
inline void ensure(bool condition, const char* description) {
  if (!condition) throw Fault(description);
}

}  // namespace kestrel
