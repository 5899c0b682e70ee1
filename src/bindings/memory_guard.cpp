// Running out of memory inside a bound function ends as MemoryError, whatever
// part of the call ran out. The binding library's dispatcher turns a result
// it cannot convert into TypeError ("Unable to convert function return value
// to a Python type!"), even when the conversion failed for want of memory,
// and the message it builds for that allocates outside any handler: a
// std::bad_alloc there crosses the interpreter and ends the process. Its
// containers report a failed allocation of the interpreter's as RuntimeError,
// and it makes a new instance without looking whether the interpreter could
// allocate one. And a thread's first call makes its blocks of the module's
// thread-local storage, which the loader cannot fail but by ending the
// process. Each function's implementation is wrapped here so that such a
// failure leaves it as an exception the dispatcher translates.
#include <Python.h>

#include <unordered_map>

#include "bindings/bindings.h"
#include "circuit/errors.h"
#include "platform/memory.h"

namespace velorin::bindings {

namespace {

using Impl = py::handle (*)(py::detail::function_call&);

// Each wrapped function's own implementation. Filled at import, read after.
std::unordered_map<const py::detail::function_record*, Impl>& Originals() {
  static std::unordered_map<const py::detail::function_record*, Impl> originals;
  return originals;
}

[[noreturn]] void ThrowPending() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();  // one text for every allocation failure
    throw MemoryAllocError();
  }
  throw py::error_already_set();
}

py::handle GuardedImpl(py::detail::function_call& call) {
  // A thread the interpreter started makes its blocks of the module's
  // storage on its first call, where the loader would end the process if
  // memory ran out.
  if (!platform::PrepareThreadStorage()) throw MemoryAllocError();
  const Impl original = Originals().at(&call.func);
  py::handle result;
  try {
    result = original(call);
  } catch (const py::error_already_set&) {
    throw;
  } catch (...) {
    // What the binding library threw for an allocation of the interpreter's
    // that failed: the interpreter's error says what happened.
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) ThrowPending();
    throw;
  }
  // A result that could not be converted, with the interpreter's reason.
  if (result.ptr() == nullptr && PyErr_Occurred() != nullptr) ThrowPending();
  return result;
}

// The binding library reads no failure from a type's allocation.
PyObject* AllocateOrThrow(PyTypeObject* type, Py_ssize_t items) {
  PyObject* object = PyType_GenericAlloc(type, items);
  if (object == nullptr) {
    PyErr_Clear();
    throw MemoryAllocError();
  }
  return object;
}

void GuardFunction(py::handle function) {
  py::handle target = function;
  if (PyInstanceMethod_Check(target.ptr())) target = PyInstanceMethod_GET_FUNCTION(target.ptr());
  if (!PyCFunction_Check(target.ptr())) return;
  const auto self = py::reinterpret_borrow<py::object>(PyCFunction_GET_SELF(target.ptr()));
  if (!self || !PyCapsule_CheckExact(self.ptr()) ||
      !py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self))) {
    return;
  }
  auto* record = py::reinterpret_borrow<py::capsule>(self).get_pointer<py::detail::function_record>();
  for (; record != nullptr; record = record->next) {
    if (record->impl == &GuardedImpl) continue;
    Originals().emplace(record, record->impl);
    record->impl = &GuardedImpl;
  }
}

void GuardNamespace(py::handle names);

void GuardType(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (py::detail::get_type_info(type) == nullptr) return;
  if (type->tp_alloc != &AllocateOrThrow) {
    type->tp_alloc = &AllocateOrThrow;
    GuardNamespace(cls.attr("__dict__"));
  }
}

// The functions, methods, properties and classes a module's or class's
// namespace holds.
void GuardNamespace(py::handle names) {
  const py::dict entries(py::reinterpret_borrow<py::object>(names));
  for (const auto& item : entries) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr())) {
      GuardType(value);
    } else if (py::isinstance<py::staticmethod>(value)) {
      GuardFunction(value.attr("__func__"));
    } else if (PyObject_HasAttrString(value.ptr(), "fget") != 0) {
      for (const char* accessor : {"fget", "fset"}) {
        GuardFunction(value.attr(accessor));
      }
    } else {
      GuardFunction(value);
    }
  }
}

}  // namespace

void GuardAllocationFailures(py::module_& m) {
  GuardNamespace(m.attr("__dict__"));
  // Classes the binding library makes for the module itself (its iterators).
  for (const auto& entry : py::detail::get_local_internals().registered_types_cpp) {
    GuardType(reinterpret_cast<PyObject*>(entry.second->type));
  }
}

}  // namespace velorin::bindings
