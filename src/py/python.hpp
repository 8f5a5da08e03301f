// The Python and NumPy C API headers, included the same way by every file of the frame: one
// NumPy API table for the whole module, imported by module.cpp at initialisation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL mirel_ARRAY_API
#ifndef MIREL_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
