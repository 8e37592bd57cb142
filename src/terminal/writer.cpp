// The redirector's write(): the one call every print() makes twice, so in C.
#include "terminal/writer.hpp"

#include <cstddef>

namespace log_terminal {
namespace {

using support::Ref;

struct WriterObject {
  PyObject_HEAD
  PyObject* outbox;       // whose `queue` takes the text (a list while the window lives)
  PyObject* after_write;  // after_write(text, queued), for the writes that need a look
  PyObject* queue_name;
  vectorcallfunc vectorcall;
  Py_ssize_t check_mask, looked_at, counted;
};

// Not noexcept, though nothing in it throws: after_write is Python code, and on 3.13 a daemon
// thread that takes the interpreter lock back while the interpreter exits is ended by
// pthread_exit, whose forced unwind must pass through here. For the same reason no owner of a
// reference (a Ref) lives across a call into Python: unwinding would release it without the
// interpreter lock. A reference held then is left to the exiting process instead.
PyObject* writer_call(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<WriterObject*>(op);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs != 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_Format(PyExc_TypeError, "write() takes exactly one argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject* text = args[0];
  if (!PyUnicode_Check(text)) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(text)));
    if (name) PyErr_Format(PyExc_TypeError, "write() argument must be str, not %U", name.get());
    return nullptr;
  }
  Py_ssize_t queued;
  {
    Ref queue = Ref::steal(PyObject_GetAttr(self->outbox, self->queue_name));
    if (!queue) return nullptr;
    if (PyList_CheckExact(queue.get())) {
      if (PyList_Append(queue.get(), text) < 0) return nullptr;
      queued = PyList_GET_SIZE(queue.get());
    } else {  // the window is gone: appending hands the text over (Python code)
      PyObject* raw = queue.release();
      PyObject* done = PyObject_CallMethod(raw, "append", "O", text);
      queued = done == nullptr ? -1 : PyObject_Size(raw);
      Py_XDECREF(done);
      Py_DECREF(raw);
      if (queued < 0) return nullptr;
    }
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (queued <= self->looked_at || (queued & self->check_mask) == 0 || length > self->counted) {
    PyObject* count = PyLong_FromSsize_t(queued);
    if (count == nullptr) return nullptr;
    PyObject* done = PyObject_CallFunctionObjArgs(self->after_write, text, count, nullptr);
    Py_DECREF(count);
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
  }
  return PyLong_FromSsize_t(length);
}

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject *outbox, *after_write;
  Py_ssize_t check_mask, looked_at, counted;
  static const char* keywords[] = {"outbox", "after_write", "check_mask", "looked_at", "counted",
                                   nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOnnn:Writer", const_cast<char**>(keywords),
                                   &outbox, &after_write, &check_mask, &looked_at, &counted)) {
    return nullptr;
  }
  if (!PyCallable_Check(after_write)) {
    PyErr_SetString(PyExc_TypeError, "after_write must be callable");
    return nullptr;
  }
  PyObject* name = PyUnicode_InternFromString("queue");
  if (name == nullptr) return nullptr;
  PyObject* made = type->tp_alloc(type, 0);
  if (made == nullptr) {
    Py_DECREF(name);
    return nullptr;
  }
  auto* self = reinterpret_cast<WriterObject*>(made);
  self->outbox = Py_NewRef(outbox);
  self->after_write = Py_NewRef(after_write);
  self->queue_name = name;
  self->vectorcall = writer_call;
  self->check_mask = check_mask;
  self->looked_at = looked_at;
  self->counted = counted;
  return made;
}

int writer_traverse(PyObject* op, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<WriterObject*>(op);
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(self->outbox);
  Py_VISIT(self->after_write);
  return 0;
}

int writer_clear(PyObject* op) {
  auto* self = reinterpret_cast<WriterObject*>(op);
  Py_CLEAR(self->outbox);
  Py_CLEAR(self->after_write);
  return 0;
}

void writer_dealloc(PyObject* op) {
  auto* self = reinterpret_cast<WriterObject*>(op);
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  writer_clear(op);
  Py_CLEAR(self->queue_name);
  type->tp_free(op);
  Py_DECREF(type);
}

PyObject* writer_ring(PyObject* op, PyObject* args, PyObject* kwargs) {
  return PyVectorcall_Call(op, args, kwargs);
}

PyMemberDef writer_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(WriterObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(writer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(writer_clear)},
    {Py_tp_call, reinterpret_cast<void*>(writer_ring)},
    {Py_tp_members, writer_members},
    {Py_tp_doc, const_cast<char*>(
                    "Writer(outbox, after_write, check_mask, looked_at, counted)(text)\n\n"
                    "Appends `text` to outbox.queue and returns its length; calls "
                    "after_write(text, queued) for the first `looked_at` writes queued, every "
                    "one whose count has no bit of `check_mask`, and one longer than `counted`.")},
    {0, nullptr},
};

PyType_Spec writer_spec = {
    "log_terminal.Writer",
    sizeof(WriterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE,
    writer_slots,
};

}  // namespace

PyObject* make_writer_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &writer_spec, nullptr);
}

}  // namespace log_terminal
