// Bank-frame retrieval: for each video frame, the avatar's bank frame whose
// retrieval key lies nearest in the scaled key space, the previous choice
// kept while it is nearly as near.
#pragma once

#include "o2u/py.h"

#include <cstdint>
#include <optional>

namespace tv::o2u {

class Retr {
public:
    // `idn`: an Identity (its bank_key, bank_proj, bank_mu and bank_sd are read).
    Retr(py::handle idn, py::handle hyst);

    // keys (n, raw width) -> int64 (n) bank indices, in key order.
    py::array_t<int64_t> operator()(py::handle keys);

    py::object Kb;    // bank keys in the key space
    py::object proj;  // None or the projection (raw width, w)
    py::object mu;    // None or the centre (raw width)
    py::object sd;    // scale of each key-space coordinate
    py::object hyst;  // hysteresis factor
    std::optional<int64_t> prev;

    py::object prev_obj() const;
    void set_prev(py::handle v);
};

}  // namespace tv::o2u
