// The CPython module entry point. The shared library doubles as the module `kestrel`, so the
// Python package can read the version from the very file that the host loads as a plugin.
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include <string>
#include <string_view>

#include "core/host_allocator.h"
#include "src/expressions.h"
#include "src/frame.h"

namespace {

constexpr const char* kVersion = KESTREL_VERSION;  // from the VERSION file, through the build

// The capsule under which the host publishes its allocator.
constexpr const char* kHostAllocatorCapsule = "polars.polars._allocator";

// _use_host_allocator(capsule) -> bool: result buffers come from the host's allocator from now
// on. Anything but the host's allocator capsule is a TypeError; True once it is the one in use.
PyObject* use_host_allocator(PyObject*, PyObject* capsule) {
  if (PyCapsule_IsValid(capsule, kHostAllocatorCapsule) == 0) {
    PyErr_SetString(PyExc_TypeError, "kestrel: expected the host's allocator capsule");
    return nullptr;
  }
  const auto* allocator =
      static_cast<const kestrel::HostAllocator*>(PyCapsule_GetPointer(capsule, kHostAllocatorCapsule));
  if (allocator == nullptr) return nullptr;
  return PyBool_FromLong(kestrel::use_host_allocator(allocator) ? 1 : 0);
}

// _host_allocator_in_use() -> bool: whether result buffers come from the host's allocator.
PyObject* host_allocator_in_use(PyObject*, PyObject*) {
  return PyBool_FromLong(kestrel::host_allocator() != nullptr ? 1 : 0);
}

PyMethodDef g_methods[] = {
    {"_use_host_allocator", use_host_allocator, METH_O, "Result buffers come from the host's allocator."},
    {"_host_allocator_in_use", host_allocator_in_use, METH_NOARGS,
     "Whether result buffers come from the host's allocator."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "kestrel",
    "Expression plugins for Polars.",
    0,  // no per-module state; a size of 0 (not -1) makes a second initialisation call us again
    g_methods, nullptr, nullptr, nullptr, nullptr,
};

// The module, once created. Only touched while holding the interpreter lock.
PyObject* g_module = nullptr;

bool add_version(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      return false;
    }
  }
  PyObject* name = PyUnicode_FromString("__version__");
  const bool appended = name != nullptr && PyList_Append(all, name) == 0;
  Py_XDECREF(name);
  Py_DECREF(all);
  if (!appended) return false;
  PyObject* version = PyUnicode_FromString(kVersion);
  if (version == nullptr) return false;
  const int rc = PyObject_SetAttrString(module, "__version__", version);
  Py_DECREF(version);
  return rc == 0;
}

PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// Sets key -> value in `dict`, consuming the reference to `value`.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// A read-only view of `dict`, consuming the reference to it.
PyObject* read_only(PyObject* dict) {
  if (dict == nullptr) return nullptr;
  PyObject* proxy = PyDictProxy_New(dict);
  Py_DECREF(dict);
  return proxy;
}

PyObject* keyword_tuple(std::string_view keywords) {
  Py_ssize_t count = 0;
  kestrel::expression_table::for_each_keyword(keywords, [&](std::string_view) { ++count; });
  PyObject* tuple = PyTuple_New(count);
  if (tuple == nullptr) return nullptr;
  Py_ssize_t k = 0;
  bool ok = true;
  kestrel::expression_table::for_each_keyword(keywords, [&](std::string_view keyword) {
    PyObject* item = ok ? text(keyword) : nullptr;
    ok = item != nullptr && PyTuple_SetItem(tuple, k++, item) == 0;  // steals item
  });
  if (!ok) {
    Py_DECREF(tuple);
    return nullptr;
  }
  return tuple;
}

PyObject* row_entry(const kestrel::expression_table::Row& row) {
  PyObject* entry = PyDict_New();
  if (entry == nullptr) return nullptr;
  if (!set_item(entry, "family", text(row.family)) || !set_item(entry, "output", text(row.output)) ||
      !set_item(entry, "keywords", keyword_tuple(row.keywords))) {
    Py_DECREF(entry);
    return nullptr;
  }
  return read_only(entry);
}

// EXPRESSIONS: the table of expressions (src/expressions.h), read-only, each name mapped to its
// family, output and tuple of keyword names, so that the Python side checks itself against it.
bool add_expression_table(PyObject* module) {
  PyObject* table = PyDict_New();
  if (table == nullptr) return false;
  for (const kestrel::expression_table::Row& row : kestrel::expression_table::rows) {
    const std::string name(row.name);
    if (!set_item(table, name.c_str(), row_entry(row))) {
      Py_DECREF(table);
      return false;
    }
  }
  PyObject* view = read_only(table);
  if (view == nullptr) return false;
  const int rc = PyObject_SetAttrString(module, "EXPRESSIONS", view);
  Py_DECREF(view);
  return rc == 0;
}

PyObject* init_module() {
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "kestrel: this module can only be initialized once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!add_version(module) || !add_expression_table(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  Py_INCREF(module);
  return module;
}

}  // namespace

KESTREL_EXPORT PyObject* PyInit_kestrel() {
  try {
    return init_module();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "kestrel: internal fault while initialising the module");
    return nullptr;
  }
}
