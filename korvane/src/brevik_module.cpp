#define PY_SSIZE_T_CLEAN
#include <Python.h>

static struct PyModuleDef brevik_def = {PyModuleDef_HEAD_INIT, "brevik", nullptr, -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_brevik(void) { return PyModule_Create(&brevik_def); }
