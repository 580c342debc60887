// The seed helpers the module offers its caller (_md5, item_seed, seed_of).
#pragma once

#include "o2u/py.h"

#include <cstdint>
#include <string_view>

namespace tv::o2u {

// The first four bytes of the MD5 digest of `bytes`, read big-endian.
uint32_t md5_u32(std::string_view bytes);

// The Python-facing seed helpers. `s.encode()` is called on the argument
// itself, so anything but text fails as it would in Python (bytes and numbers
// have no encode; a lone surrogate cannot be encoded).
uint32_t md5_seed(py::handle s);      // _md5
uint32_t item_seed(py::handle key);   // _md5(key) mod 2**31
uint32_t seed_of(py::handle tag, py::handle key);  // _md5(f"{tag}:{key}")

}  // namespace tv::o2u
