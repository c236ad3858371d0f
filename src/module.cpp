// The CPython module entry point. The shared library doubles as the module `kestrel`, so the
// Python package can read the version from the very file that the host loads as a plugin.
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include "src/frame.h"

namespace {

constexpr const char* kVersion = KESTREL_VERSION;  // from the VERSION file, through the build

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "kestrel",
    "Expression plugins for Polars.",
    0,  // no per-module state; a size of 0 (not -1) makes a second initialisation call us again
    nullptr, nullptr, nullptr, nullptr, nullptr,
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

PyObject* init_module() {
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "kestrel: this module can only be initialized once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!add_version(module)) {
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
