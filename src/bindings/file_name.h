// The type of every argument that names a file.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "platform/output_file.h"

namespace velorin::bindings {

// Converted as a str is, but refused, as Python's open() refuses it, with
// ValueError "embedded null byte" when it holds a NUL: the system would stop
// reading the name there and use another file.
struct FileName {
  std::string text;
};

}  // namespace velorin::bindings

namespace pybind11::detail {

template <>
struct type_caster<velorin::bindings::FileName> {
  PYBIND11_TYPE_CASTER(velorin::bindings::FileName, const_name("str"));

  bool load(handle source, bool convert) {
    make_caster<std::string> text;
    if (!text.load(source, convert)) return false;
    value.text = cast_op<std::string&&>(std::move(text));
    velorin::platform::RefuseEmbeddedNul(value.text);
    return true;
  }

  static handle cast(const velorin::bindings::FileName& name, return_value_policy policy,
                     handle parent) {
    return make_caster<std::string>::cast(name.text, policy, parent);
  }
};

}  // namespace pybind11::detail
