/*
 * Derives 32-bit seeds from MD5. The text is encoded with str.encode(), hashed, and its first four
 * digest bytes are read big-endian. item_seed reduces that value below 2**31, and seed_of hashes
 * "tag:key" built from both values' format() text.
 */
#include "o2u/seeds.h"

#include "common/digest.h"

namespace tv::o2u {

uint32_t md5_u32(std::string_view bytes) {
    auto d = md5_bytes(bytes);
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
}

uint32_t md5_seed(py::handle s) {
    py::bytes encoded = py::reinterpret_borrow<py::object>(s).attr("encode")();
    return md5_u32(std::string_view(encoded));
}

uint32_t item_seed(py::handle key) { return md5_seed(key) % 2147483648u; }

uint32_t seed_of(py::handle tag, py::handle key) {
    // The text form of an f-string field: format(value, "").
    auto text_of = [](py::handle v) {
        // A null format spec is format(v, ""), so tag "a" and key 3 give the text "a:3".
        return py::reinterpret_borrow<py::str>(steal_or_raise(PyObject_Format(v.ptr(), nullptr)));
    };
    py::str joined = py::str("{}:{}").format(text_of(tag), text_of(key));
    return md5_seed(joined);
}

}  // namespace tv::o2u
