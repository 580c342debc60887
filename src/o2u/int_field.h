// Integer fields of the asset files (host.json, y3fit.json).
#pragma once

#include "o2u/py.h"

#include <cstdint>

namespace tv::o2u {

// int(value) as a 64-bit integer. What int() refuses fails with int()'s own
// error; a value that int() takes but that lies beyond 64 bits (2**64, 1e300)
// raises ValueError naming `key` and the stored value.
int64_t int_field(py::handle value, const char* key);

}  // namespace tv::o2u
