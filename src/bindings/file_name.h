// The type of every argument that names a file, and the cause that names the
// file when one cannot be used.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "platform/output_file.h"

namespace velorin::bindings {

// What Python's open() takes as a name: a str, bytes, or an os.PathLike giving
// either; a str goes to the system as os.fsencode gives it. Refused, as open()
// refuses it, with ValueError "embedded null byte" when it holds a NUL: the
// system would stop reading the name there and use another file.
struct FileName {
  std::string text;
};

// The name as Python shows a system path (os.fsdecode), whatever its bytes.
inline pybind11::str ShownFileName(const std::string& path) {
  auto shown = pybind11::reinterpret_steal<pybind11::str>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!shown) throw pybind11::error_already_set();
  return shown;
}

// Raises RuntimeError `text` from the OSError open() would raise for `path`
// and `error_number`: the fixed text names no file, its cause does.
inline void SetFileErrorFrom(const char* text, const std::string& path, int error_number) {
  const pybind11::str shown = ShownFileName(path);
  PyErr_SetObject(PyExc_OSError,
                  pybind11::make_tuple(error_number, std::strerror(error_number), shown).ptr());
  pybind11::raise_from(PyExc_RuntimeError, text);
}

}  // namespace velorin::bindings

namespace pybind11::detail {

template <>
struct type_caster<velorin::bindings::FileName> {
  PYBIND11_TYPE_CASTER(velorin::bindings::FileName,
                       const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

  bool load(handle source, bool /*convert*/) {
    // Anything else is not a name here, and another overload may take it.
    if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
        !hasattr(source, "__fspath__")) {
      return false;
    }
    // What __fspath__ or the encoding raises is what open() would raise.
    auto path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
    if (!path) throw error_already_set();
    if (PyUnicode_Check(path.ptr())) {
      path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
      if (!path) throw error_already_set();
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(path.ptr(), &bytes, &size) != 0) throw error_already_set();
    value.text.assign(bytes, static_cast<size_t>(size));
    velorin::platform::RefuseEmbeddedNul(value.text);
    return true;
  }

  static handle cast(const velorin::bindings::FileName& name, return_value_policy policy,
                     handle parent) {
    return make_caster<std::string>::cast(name.text, policy, parent);
  }
};

}  // namespace pybind11::detail
