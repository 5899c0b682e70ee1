// Pickling and copies through the versioned byte forms, and the refusal of
// objects that hold threads or files.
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

// The instance attributes of a Python subclass's object, or None.
inline py::object InstanceAttributes(py::handle object) {
  py::object attributes = py::getattr(object, "__dict__", py::none());
  if (!py::isinstance<py::dict>(attributes) || py::len(attributes) == 0) return py::none();
  return attributes;
}

// The state is the native object's form (`encode`), paired with the
// instance's attributes when a subclass's object has any. __reduce__ hands
// pickle and copy the object's class, made again by its own __new__, and that
// state, which __setstate__ checks (`decode` validates the native form) before
// the object gets anything: every protocol, a subclass's class and its
// attributes are kept, and so are overrides of __getstate__/__setstate__.
template <class Class, class Encode, class Decode>
void BindState(Class& cls, Encode encode, Decode decode) {
  using T = typename Class::type;
  const std::string name = py::str(cls.attr("__name__"));
  cls.def("__getstate__", [encode](const Self<T>& self) -> py::object {
    py::object native = encode(*self.native);
    py::object attributes = InstanceAttributes(self.object);
    if (attributes.is_none()) return native;
    return py::make_tuple(std::move(native), std::move(attributes));
  });
  cls.def(
      "__setstate__",
      [decode, name](const Blank<T>& self, const py::object& state) {
        if (Initialised(self.object)) {
          throw py::type_error(ClassName(self.object) + " object is already initialised");
        }
        py::object native = state;
        py::object attributes;
        if (py::isinstance<py::tuple>(state)) {
          const auto pair = py::reinterpret_borrow<py::tuple>(state);
          if (pair.size() != 2 || !py::isinstance<py::dict>(pair[1])) {
            throw py::type_error("cannot restore the " + name +
                                 ": a tuple state is (its byte form, a dict of attributes)");
          }
          native = pair[0];
          if (py::len(pair[1]) != 0) attributes = pair[1];
        }
        auto restored = decode(native);
        py::detail::value_and_holder slot = NativeSlot<T>(self.object);
        // Storage an earlier use set aside for the object, never constructed.
        if (slot.value_ptr() != nullptr) slot.type->dealloc(slot);
        if (attributes) {
          if (!py::hasattr(self.object, "__dict__")) {
            throw py::type_error("cannot restore the " + name + ": a " + ClassName(self.object) +
                                 " object has no attributes of its own");
          }
          self.object.attr("__dict__").attr("update")(attributes);
        }
        py::detail::initimpl::setstate<Class>(slot, std::move(restored),
                                              Py_TYPE(self.object.ptr()) != slot.type->type);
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
// protocol; the refusal names the object's own class.
template <class Class>
void RefuseByteForm(Class& cls, const char* why) {
  const std::string reason = why;
  cls.def(
      "__reduce_ex__",
      [reason](const py::object& self, int) -> py::object {
        throw py::type_error("cannot pickle or copy a " + ClassName(self) + ": " + reason);
      },
      py::arg("protocol"));
}

}  // namespace velorin::bindings
