// Instances of the bound classes as arguments, self included. An instance
// that holds no native object (made by __new__ alone, or left so by a
// __setstate__ that never restored it) is refused with a TypeError wherever
// it is passed, before any code can read it: the check sits in the argument
// conversion that every bound function shares.
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "circuit/gate.h"
#include "circuit/quantum_circuit.h"
#include "circuit/registers.h"
#include "runtime/backend.h"
#include "runtime/job.h"
#include "runtime/result.h"

namespace velorin {
class VelorinProvider;
class qasm2;
}  // namespace velorin

namespace velorin::bindings {

namespace py = pybind11;

// The classes the module binds; the gate classes through their base.
template <class T>
struct IsBoundClass
    : std::disjunction<std::is_same<T, QuantumCircuit>, std::is_same<T, QuantumRegister>,
                       std::is_same<T, AncillaRegister>, std::is_same<T, ClassicalRegister>,
                       std::is_same<T, JobV1>, std::is_same<T, Result>,
                       std::is_same<T, BackendV2>, std::is_same<T, VelorinProvider>,
                       std::is_same<T, qasm2>, std::is_same<T, JobStatus>,
                       std::is_base_of<Gate, T>> {};

// The Python name of the object's class ("QuantumCircuit", or a subclass's).
inline std::string ClassName(py::handle object) {
  return py::str(py::type::handle_of(object).attr("__name__"));
}

[[noreturn]] inline void ThrowNotInitialised(py::handle object) {
  throw py::type_error(ClassName(object) + " object is not initialised");
}

// Whether `object`, an instance of a bound class, was given its native
// object. Instances get it from a constructor, __setstate__ or the
// conversion of a native result; each enters it in the registry of live
// wrappers. Until then the binding library would, on first use, hand out
// uninitialised storage as the object.
// An object of a Python class with several bound bases needs each of them.
inline bool Initialised(py::handle object) {
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  if (instance->simple_layout) return instance->simple_instance_registered;
  for (const auto& slot : py::detail::values_and_holders(instance)) {
    if (!slot.instance_registered()) return false;
  }
  return true;
}

// Refuses an instance of the class `info` binds (or of a subclass) that is
// not initialised.
inline void RequireInitialised(py::handle object, const py::detail::type_info* info) {
  if (info == nullptr || !PyObject_TypeCheck(object.ptr(), info->type)) return;
  if (!Initialised(object)) ThrowNotInitialised(object);
}

// An instance of T's class whatever its state, for the functions that give it
// its native object.
template <class T>
struct Blank {
  py::handle object;
};

// The slot of the native T in `object`, an instance of T's class.
template <class T>
py::detail::value_and_holder NativeSlot(py::handle object) {
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  return instance->get_value_and_holder(py::detail::get_type_info(typeid(T)), true);
}

// self as both the Python object and its native T, for methods that need the
// object's class or attributes too.
template <class T>
struct Self {
  py::handle object;
  T* native = nullptr;
};

// Other extension modules reach an object's native pointer through the
// binding library's conduit method, which hands out the storage of an
// instance that holds no object yet as if it were one. Each class's conduit
// refuses such an instance first. Called once every class is registered.
inline void GuardConduits(py::module_& m) {
  constexpr const char* kConduit = "_pybind11_conduit_v1_";
  for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    const py::handle cls = item.second;
    if (!PyType_Check(cls.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (py::detail::get_type_info(type) == nullptr || !cls.attr("__dict__").contains(kConduit)) {
      continue;
    }
    cls.attr(kConduit) = py::cpp_function(
        [type](py::handle self, const py::bytes& abi, const py::capsule& cpp_type,
               const py::bytes& kind) -> py::object {
          if (!PyObject_TypeCheck(self.ptr(), type)) return py::none();
          if (!Initialised(self)) ThrowNotInitialised(self);
          return py::detail::cpp_conduit_method(self, abi, cpp_type, kind);
        },
        py::name(kConduit), py::is_method(cls));
  }
}

// The binding library's common base of every bound class makes each new
// instance with a function that lets a C++ exception out into the
// interpreter, which ends the process: it throws for a class without a bound
// base (the common base itself, which copyreg's reduction at protocols 0 and 1
// calls as base(self), or a Python class derived from it alone) and
// dereferences a failed allocation. This one answers with a Python error.
// A leak is the price when the layout of a new instance cannot be allocated:
// the binding library cannot free an instance whose layout is half made.
extern "C" inline PyObject* NewInstance(PyTypeObject* type, PyObject*, PyObject*) {
  try {
    if (py::detail::all_type_info(type).empty()) {
      PyErr_Format(PyExc_TypeError,
                   "cannot create '%s' instances: no bound class is among its bases",
                   type->tp_name);
      return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
    return self;
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_TypeError, "cannot create the instance");
    return nullptr;
  }
}

// Puts NewInstance in the common base before any class of ours inherits its
// function, and in every class other modules sharing the base have made from
// it so far: the interpreter refuses base.__new__(cls) (the path of every
// cls.__new__) when the two differ.
inline void GuardInstanceCreation() {
  auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  const newfunc inherited = base->tp_new;
  if (inherited == NewInstance) return;
  std::vector<PyTypeObject*> pending{base};
  while (!pending.empty()) {
    PyTypeObject* type = pending.back();
    pending.pop_back();
    if (type->tp_new != inherited) continue;
    type->tp_new = NewInstance;
    for (const py::handle sub : py::reinterpret_borrow<py::object>(
             reinterpret_cast<PyObject*>(type)).attr("__subclasses__")()) {
      pending.push_back(reinterpret_cast<PyTypeObject*>(sub.ptr()));
    }
  }
}

}  // namespace velorin::bindings

namespace pybind11::detail {

template <class T>
class type_caster<T, enable_if_t<velorin::bindings::IsBoundClass<T>::value>>
    : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    velorin::bindings::RequireInitialised(src, this->typeinfo);
    return type_caster_base<T>::load(src, convert);
  }
};

// Shared holders load through the same check.
template <class T>
class CheckedSharedCaster : public copyable_holder_caster<T, std::shared_ptr<T>> {
 public:
  bool load(handle src, bool convert) {
    make_caster<T> native;
    if (!native.load(src, convert)) return false;
    return copyable_holder_caster<T, std::shared_ptr<T>>::load(src, convert);
  }
};

template <>
class type_caster<std::shared_ptr<velorin::QuantumCircuit>>
    : public CheckedSharedCaster<velorin::QuantumCircuit> {};
template <>
class type_caster<std::shared_ptr<velorin::JobV1>> : public CheckedSharedCaster<velorin::JobV1> {};
template <>
class type_caster<std::shared_ptr<velorin::Result>> : public CheckedSharedCaster<velorin::Result> {
};
template <>
class type_caster<std::shared_ptr<velorin::BackendV2>>
    : public CheckedSharedCaster<velorin::BackendV2> {};

template <class T>
struct type_caster<velorin::bindings::Self<T>> {
  PYBIND11_TYPE_CASTER(velorin::bindings::Self<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    if (src.is_none()) return false;
    make_caster<T> native;
    if (!native.load(src, convert)) return false;
    value.object = src;
    value.native = &cast_op<T&>(native);
    return true;
  }
};

template <class T>
struct type_caster<velorin::bindings::Blank<T>> {
  PYBIND11_TYPE_CASTER(velorin::bindings::Blank<T>, make_caster<T>::name);

  // The object's own type decides, not what its __class__ claims.
  bool load(handle src, bool) {
    const auto* info = get_type_info(typeid(T));
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    value.object = src;
    return true;
  }
};

}  // namespace pybind11::detail
