// Entry points and docstrings of the module's functions. Each docstring opens with the text
// signature the interpreter shows; the frame reads the parameter list from it.
#pragma once

#include "py/frame.hpp"

namespace mirel::py {

#define MIREL_FUNCTION(name)      \
    extern const char name##_doc[]; \
    PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs);

MIREL_FUNCTION(knn_graph)
MIREL_FUNCTION(qc)
MIREL_FUNCTION(knn_query)

#undef MIREL_FUNCTION

}  // namespace mirel::py
