// The version and last-error exports of the plugin calling convention.
#include <cstdint>

#include "src/frame.h"

KESTREL_EXPORT uint32_t _polars_plugin_get_version() {
  kestrel::arm_fault_reporter();
  return 1;  // calling convention 0.1
}

KESTREL_EXPORT const char* _polars_plugin_get_last_error_message() { return kestrel::last_error(); }
