// The plugin's exports as code outside the library calls them: the tests, the fuzz targets and
// the thread stress test declare them here, once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/arrow_abi.h"
#include "src/exchange.h"
#include "src/expressions.h"

KESTREL_EXPRESSIONS(KESTREL_DECLARE_EXPORTS)
extern "C" {
using EvaluationExport = void (*)(ExportedSeries*, std::size_t, const uint8_t*, std::size_t, ExportedSeries*);
using FieldExport = void (*)(const ArrowSchema*, std::size_t, ArrowSchema*);
uint32_t _polars_plugin_get_version();
const char* _polars_plugin_get_last_error_message();
}
