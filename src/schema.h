// Arrow schema records <-> fields.
#pragma once

#include "core/arrow_abi.h"
#include "core/dtype.h"
#include "core/owned.h"

namespace kestrel {

// Reads a schema the caller keeps owning. Throws Fault on a record the library cannot hold.
Field import_field(const ArrowSchema* schema);

// A new schema record (nullable, no metadata) that the receiver releases through its callback.
OwnedSchema export_field(const Field& field);

}  // namespace kestrel
