// The redirector's write() as a C callable: see writer.cpp.
#pragma once

#include "support/ref.hpp"  // Python.h first

namespace log_terminal {

/// A new reference to the Writer type of `module`, or NULL with the error set.
PyObject* make_writer_type(PyObject* module);

}  // namespace log_terminal
