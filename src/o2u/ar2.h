// AR(2) noise rows: K independent second-order autoregressive channels,
// addressed by absolute frame index, generated lazily in blocks from one NumPy
// generator per channel and released in bulk once far behind the requests.
#pragma once

#include "o2u/py.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tv::o2u {

class AR2Noise {
public:
    // res["ar"]: K mappings with "a1", "a2", "sig"; seed: a Python integer
    // (negative allowed), reduced to its low 32 bits after XOR 0x5A5A5A5A.
    AR2Noise(py::handle res, py::handle seed);

    // Grows the buffer block by block (`block` rows per channel) until it
    // reaches frame upto - 1.
    void grow(int64_t upto, int64_t block);
    // Rows t0 .. t1 - 1 as a view of the buffer; releases every row before t0
    // when more than 4 * block rows lie before it. IndexError for t0 < b0.
    py::array rows(int64_t t0, int64_t t1, int64_t block);

    py::list rng;                               // one generator per channel
    py::array_t<double> buf;                    // (N, K): frames b0 .. b0 + N - 1
    int64_t b0 = 0;

    // AR2Noise.ar and .state as Python sees them: new lists of the values below.
    py::list ar_list() const;
    py::list state_list() const;

private:
    struct Coef {
        double a1, a2, sig;
    };
    std::vector<Coef> ar;
    std::vector<std::array<double, 2>> state;   // per channel [x1, x2]
};

}  // namespace tv::o2u
