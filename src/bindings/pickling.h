// Pickling and copies through the versioned byte forms, and the refusal of
// objects that hold threads or files or stand for parts of other objects.
#pragma once

#include <string>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/instances.h"

namespace velorin::bindings {

// Every function named __setstate__ runs as a constructor, and the binding
// library skips a constructor on an object that already holds its native one
// without a word; ours runs and refuses that case itself.
inline void RunOnInitialisedObjects(py::handle method) {
  const py::handle function = py::detail::get_function(method);
  auto capsule = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function.ptr()));
  capsule.get_pointer<py::detail::function_record>()->is_constructor = false;
}

// What a Python subclass's object holds beside its native object: the
// attributes in its __dict__ and the values of its __slots__, kept the way
// pickle keeps them for plain objects. The state of an object without any is
// its native form alone.
inline py::object WithAttributes(py::object native, py::handle object) {
  py::object dict = py::getattr(object, "__dict__", py::none());
  if (!py::isinstance<py::dict>(dict) || py::len(dict) == 0) dict = py::none();
  py::dict slots;
  const py::handle type = py::type::handle_of(object);
  // Only a subclass declares slots (the lookup caches their names on it).
  if (py::hasattr(type, "__slots__")) {
    for (const py::handle name : py::module_::import("copyreg").attr("_slotnames")(type)) {
      if (py::hasattr(object, name)) slots[name] = object.attr(name);
    }
  }
  if (slots.size() != 0) return py::make_tuple(std::move(native), std::move(dict), slots);
  if (!dict.is_none()) return py::make_tuple(std::move(native), std::move(dict));
  return native;
}

struct SplitState {
  py::object native;
  py::object dict;   // None when absent
  py::object slots;  // None when absent
};

inline SplitState Split(const py::object& state, const std::string& name) {
  if (!py::isinstance<py::tuple>(state)) return {state, py::none(), py::none()};
  const auto parts = py::reinterpret_borrow<py::tuple>(state);
  const auto dict_or_none = [](py::handle item) {
    return item.is_none() || py::isinstance<py::dict>(item);
  };
  const bool fits = (parts.size() == 2 && py::isinstance<py::dict>(parts[1])) ||
                    (parts.size() == 3 && dict_or_none(parts[1]) &&
                     py::isinstance<py::dict>(parts[2]));
  if (!fits) {
    throw py::type_error("cannot restore the " + name +
                         ": a tuple state holds its native state, a dict of attributes and "
                         "optionally a dict of slot values");
  }
  return {parts[0], parts[1], parts.size() == 3 ? py::object(parts[2]) : py::object(py::none())};
}

// Before anything changes: attributes for an object that cannot hold them.
inline void CheckAttributes(py::handle object, const SplitState& state, const std::string& name) {
  if (!state.dict.is_none() && py::len(state.dict) != 0 && !py::hasattr(object, "__dict__")) {
    throw py::type_error("cannot restore the " + name + ": a " + ClassName(object) +
                         " object has no attribute dictionary");
  }
}

inline void RestoreAttributes(py::handle object, const SplitState& state) {
  if (!state.dict.is_none() && py::len(state.dict) != 0) {
    object.attr("__dict__").attr("update")(state.dict);
  }
  if (state.slots.is_none()) return;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(state.slots)) {
    py::setattr(object, key, value);
  }
}

// __reduce__ hands pickle and copy the object's class, made again by its own
// __new__, and its state, which __setstate__ checks (`decode` validates the
// native form) before the object gets anything. So every protocol works, a
// subclass keeps its class and its attributes (also those referring back to
// the object), and overrides of __getstate__/__setstate__ are honoured.
template <class Class, class Encode, class Decode>
void BindState(Class& cls, Encode encode, Decode decode) {
  using T = typename Class::type;
  const std::string name = py::str(cls.attr("__name__"));
  cls.def("__getstate__", [encode](const Self<T>& self) -> py::object {
    return WithAttributes(encode(*self.native), self.object);
  });
  cls.def(
      "__setstate__",
      [decode, name](const Blank<T>& self, const py::object& state) {
        if (Initialised(self.object)) {
          throw py::type_error(ClassName(self.object) + " object is already initialised");
        }
        const SplitState parts = Split(state, name);
        CheckAttributes(self.object, parts, name);
        auto restored = decode(parts.native);
        py::detail::value_and_holder slot = NativeSlot<T>(self.object);
        // Storage an earlier use set aside for the object, never constructed.
        if (slot.value_ptr() != nullptr) slot.type->dealloc(slot);
        py::detail::initimpl::setstate<Class>(slot, std::move(restored),
                                              Py_TYPE(self.object.ptr()) != slot.type->type);
        // A value (not a holder) is placed without its holder and without an
        // entry in the registry; the binding library's constructors finish it so.
        if (!slot.holder_constructed()) slot.type->init_instance(slot.inst, nullptr);
        RestoreAttributes(self.object, parts);
      },
      py::arg("state"));
  RunOnInitialisedObjects(cls.attr("__setstate__"));
  cls.def("__reduce__", [](const Self<T>& self) {
    py::object state = self.object.attr("__getstate__")();
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                          py::make_tuple(py::type::handle_of(self.object)), std::move(state));
  });
}

// The byte form: `encode` gives the bytes (its version inside), `decode` makes
// a new native object from them, sharing nothing.
template <class Class, class Encode, class Decode>
void BindByteForm(Class& cls, Encode encode, Decode decode) {
  using T = typename Class::type;
  const std::string name = py::str(cls.attr("__name__"));
  BindState(
      cls, [encode](const T& self) -> py::object { return py::bytes(encode(self)); },
      [decode, name](const py::object& state) {
        if (!py::isinstance<py::bytes>(state)) {
          throw py::type_error("cannot restore the " + name + " from a " + ClassName(state) +
                               ": its byte form is bytes");
        }
        return decode(state.cast<std::string>());
      });
}

// pickle, copy.copy and copy.deepcopy all ask __reduce_ex__ first, at every
// protocol; serialisers that ask __reduce__ or __getstate__ themselves, and
// object.__reduce_ex__, which turns to an overridden __reduce__, get the same
// refusal, naming the object's own class.
template <class Class>
void RefuseByteForm(Class& cls, const char* why) {
  const std::string reason = why;
  const auto refuse = [reason](const py::object& self) -> py::object {
    throw py::type_error("cannot pickle or copy a " + ClassName(self) + ": " + reason);
  };
  cls.def("__reduce_ex__", [refuse](const py::object& self, int) { return refuse(self); },
          py::arg("protocol"));
  cls.def("__reduce__", refuse);
  cls.def("__getstate__", refuse);
}

}  // namespace velorin::bindings
