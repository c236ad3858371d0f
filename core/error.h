// Failure kinds used inside the library, and the rule for choosing between them.
//
// Expression code reports failures by throwing; the export frame (src/frame.h) is the only place
// that catches, so no exception ever leaves the library.
//   Error  - the text becomes the thread's last-error message unchanged, and the host shows it to
//            the user as an ordinary query error.
//   Fault  - the host sees "PANIC"; the description goes to the fault reporter (standard error,
//            with POLARS_VERBOSE=1 once the reporter is armed).
//
// The rule: an Error for anything the user can fix (a wrong type, a bad keyword value, an input
// list of the wrong length, data a rule rejects), with the exact message the expression
// documents; a Fault only where the expression's documented contract makes a case a fault, or
// for a broken invariant that no input should reach. Since a Fault hides its reason from the
// user, the Python functions check the keyword values that would be faults and raise ValueError
// before the plugin is called, so a user sees a Fault only from a foreign caller or a bug.
//
// The cases as they stand:
//   | case                                                       | kind  | why                          |
//   |------------------------------------------------------------|-------|------------------------------|
//   | unsupported input type, failed cast                        | Error | the user picks the column    |
//   | keyword record that cannot be decoded                      | Error | the user passes the keywords |
//   | strategy given other than 1 or 5 inputs                    | Error | documented message           |
//   | fewer inputs than an expression reads (require_inputs)     | Error | the user passes the columns; |
//   |                                                            |       | the message names them       |
//   | to_trades given more than 4 inputs                         | Error | documented message           |
//   | unknown commission / signal / open-price name              | Error | documented message           |
//   | if_then branches of different types                        | Error | the user casts one           |
//   | tick_up_prob degree above its limit                        | Error | the user picks the keyword   |
//   | memory the system will not give (std::bad_alloc,           | Error | a shorter input or a smaller |
//   | std::length_error), caught by the frame                    |       | count fixes it               |
//   | window 0 (rolling kernels, band strategies)                | Fault | documented as a fault; the   |
//   |                                                            |       | Python layer rejects it      |
//   | reading an input past the end of the list after the count  | Fault | broken invariant             |
//   | was checked                                                |       |                              |
//   | null contract-change flag on a traded bar                  | Fault | documented as a fault; only  |
//   |                                                            |       | the data shows it            |
//   | malformed Arrow record, null pointers from the host        | Fault | the host broke the contract  |
//   | result builder misuse                                      | Fault | broken invariant             |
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

[[noreturn]] inline void fault(const std::string& description) { throw Fault(description); }

// Checks an internal invariant; a failure is a fault, never an error value.
inline void ensure(bool condition, const char* description) {
  if (!condition) throw Fault(description);
}

}  // namespace kestrel
