#include "src/frame.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>

namespace kestrel {
namespace {

thread_local std::string t_last_error;
std::atomic<bool> g_reporter_armed{false};

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The calling stack as text, one frame a line, for messages built with POLARS_BACKTRACE_IN_ERR.
std::string stack_backtrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::string text;
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += symbols != nullptr ? symbols[i] : "?";
    text += '\n';
  }
  std::free(symbols);
  return text;
}

}  // namespace

void set_last_error(const std::string& message) {
  // The host's error switches, read once per process as the host reads them.
  static const bool panic_on_err = env_is_one("POLARS_PANIC_ON_ERR");
  static const bool backtrace_in_err = env_is_one("POLARS_BACKTRACE_IN_ERR");
  if (panic_on_err) fault("error raised while POLARS_PANIC_ON_ERR=1: " + message);
  if (message.find('\0') != std::string::npos) fault("error message contains a NUL byte");
  t_last_error = backtrace_in_err ? message + "\n\nStack backtrace:\n" + stack_backtrace() : message;
}

const char* last_error() { return t_last_error.c_str(); }

bool arm_fault_reporter() { return !g_reporter_armed.exchange(true); }

void report_fault(const char* where, const char* description) noexcept {
  try {
    // Once armed, the reporter speaks only when asked to; before that, every fault is printed.
    if (!g_reporter_armed.load() || env_is_one("POLARS_VERBOSE")) {
      std::fprintf(stderr, "kestrel: fault in '%s': %s\n", where, description);
    }
    t_last_error = "PANIC";
  } catch (...) {
    // Nothing left to report with; the slot stays untouched and the call returns.
  }
}

std::vector<Column> import_inputs(ExportedSeries* inputs, std::size_t count) {
  if (count > 0 && inputs == nullptr) fault("null input list");
  // Every input record is the library's to release, also when the call ends before reaching it.
  std::size_t next = 0;
  struct ReleaseTheRest {
    ExportedSeries* inputs;
    std::size_t count;
    const std::size_t& next;
    ~ReleaseTheRest() {
      for (std::size_t j = next; j < count; ++j) {
        ExportedSeries record = inputs[j];
        discard_series(record);
      }
    }
  } release_the_rest{inputs, count, next};
  std::vector<Column> columns;
  columns.reserve(count);
  while (next < count) {
    ExportedSeries record = inputs[next++];  // the host's record is copied out, never written to
    columns.push_back(import_series(record));
  }
  return columns;
}

void write_result(const Column& column, ExportedSeries* result) {
  if (result == nullptr) fault("null result slot");
  ExportedSeries record = export_series(column);
  if (result->release != nullptr) result->release(result);
  *result = record;
}

void throw_kwargs_error(const std::exception& e) {
  throw Error(std::string("could not parse kwargs: '") + e.what() +
              "'\n\nCheck: registration of kwargs in the plugin.");
}

std::string out_of_memory_message(const char* where) {
  return std::string(where) + ": out of memory, the result could not be allocated";
}

void require_inputs(std::size_t count, const char* expression, std::initializer_list<const char*> names) {
  if (count >= names.size()) return;
  std::string listed;
  for (const char* name : names) {
    if (!listed.empty()) listed += ", ";
    listed += name;
  }
  throw Error(std::string(expression) + " needs " + std::to_string(names.size()) +
              (names.size() == 1 ? " input (" : " inputs (") + listed + "), got " + std::to_string(count));
}

const Column& input_at(Inputs inputs, std::size_t k) {
  if (k >= inputs.size()) {
    fault("index out of bounds: the len is " + std::to_string(inputs.size()) + " but the index is " +
          std::to_string(k));
  }
  return inputs[k];
}

}  // namespace kestrel
