/*
 * Converts between Arrow C data interface schema records and the library's Field tree. Import
 * walks a record recursively and copies what it needs into a new Field. Along the way it checks
 * that the record is unreleased, nested no deeper than kMaxNesting, has the child count its type
 * allows and, for dictionaries, has an integer index type. Export builds a tree of heap-allocated
 * ArrowSchema boxes, each with a SchemaPrivate owning the strings and child boxes its pointers
 * point into; the root's release_schema frees that tree, each child through its own callback.
 */
#include "src/schema.h"

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kestrel {
namespace {

constexpr int kMaxNesting = 64;

Field import_field_at(const ArrowSchema* schema, int depth) {
  if (schema == nullptr) fault("null arrow schema");
  if (schema->release == nullptr) fault("arrow schema already released");
  // The root starts at depth 0, so levels 0 through 64 are accepted and a record 65 levels below
  // the root faults.
  if (depth > kMaxNesting) fault("arrow schema nested too deeply");
  Field field;
  field.name = schema->name ? schema->name : "";
  if (schema->dictionary != nullptr) {
    // Dictionary encoding: the format names the index type, the dictionary the values.
    DataType index = type_from_arrow_format(schema->format);
    // Any numeric id other than the two float types counts as an integer index.
    const bool integer = is_numeric(index.id) && index.id != TypeId::Float32 && index.id != TypeId::Float64;
    if (index.layout != Layout::Primitive || !integer) fault("invalid dictionary index type");
    field.type.id = TypeId::Categorical;
    field.type.layout = Layout::Dictionary;
    field.type.byte_width = index.byte_width;
    field.type.index_type = std::make_shared<DataType>(index);
    // The dictionary's values become the single child, while the index type is kept apart in
    // index_type.
    field.type.children.push_back(import_field_at(schema->dictionary, depth + 1));
    return field;
  }
  field.type = type_from_arrow_format(schema->format);
  const int64_t n = schema->n_children;
  if (n < 0 || (n > 0 && schema->children == nullptr)) fault("invalid arrow schema children");
  switch (field.type.id) {
    case TypeId::List:
    case TypeId::FixedSizeList:
      if (n != 1) fault("list schema must have one child");
      break;
    case TypeId::Struct:
      break;
    default:
      if (n != 0) fault("unexpected children in arrow schema");
  }
  for (int64_t i = 0; i < n; ++i) field.type.children.push_back(import_field_at(schema->children[i], depth + 1));
  return field;
}

// Everything an exported schema owns, freed by its release callback (or, for a schema whose
// export failed part-way, by the owner that held it).
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema*> children;
  std::vector<ArrowSchema*> dictionary;  // none or one
  ~SchemaPrivate() {
    release_boxes(children);
    release_boxes(dictionary);
  }

  // Each box is released through its own callback before its memory is deleted; a box already
  // released is only deleted.
  static void release_boxes(std::vector<ArrowSchema*>& boxes) noexcept {
    for (ArrowSchema* box : boxes) {
      if (box->release != nullptr) box->release(box);
      delete box;
    }
    boxes.clear();
  }
};

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  // Nulling release after freeing marks the record released, so a second call returns early.
  delete static_cast<SchemaPrivate*>(schema->private_data);
  schema->release = nullptr;
}

// Moves `child` into a fresh box appended to `boxes` (capacity reserved by the caller).
void append_box(std::vector<ArrowSchema*>& boxes, OwnedSchema& child) {
  // The capacity reserved by the caller means push_back cannot reallocate after the child has been
  // moved into the box.
  auto* box = new ArrowSchema{};
  *box = child.take();
  boxes.push_back(box);
}

OwnedSchema export_type(const std::string& name, const DataType& type) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->name = name;
  priv->format = arrow_format(type);
  if (type.id == TypeId::Categorical) {
    priv->dictionary.reserve(1);
    OwnedSchema dictionary = export_type("", type.children.at(0).type);
    append_box(priv->dictionary, dictionary);
  } else {
    priv->children.reserve(type.children.size());
    for (const Field& child : type.children) {
      OwnedSchema exported = export_type(child.name, child.type);
      append_box(priv->children, exported);
    }
  }
  ArrowSchema out{};
  out.format = priv->format.c_str();
  out.name = priv->name.c_str();
  out.metadata = nullptr;
  out.flags = kArrowFlagNullable;
  out.n_children = static_cast<int64_t>(priv->children.size());
  // These pointers refer into priv's vectors and strings, which are not changed after this point,
  // so they stay valid until release.
  out.children = priv->children.empty() ? nullptr : priv->children.data();
  out.dictionary = priv->dictionary.empty() ? nullptr : priv->dictionary.front();
  out.release = release_schema;
  // From here the record owns priv; if an earlier step throws, priv's destructor releases the
  // child boxes already made.
  out.private_data = priv.release();
  return OwnedSchema(out);
}

}  // namespace

Field import_field(const ArrowSchema* schema) { return import_field_at(schema, 0); }

OwnedSchema export_field(const Field& field) { return export_type(field.name, field.type); }

}  // namespace kestrel
