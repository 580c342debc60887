/*
 * Generates AR(2) noise for K channels. The constructor reads each channel's coefficients, seeds
 * one NumPy generator per channel from a shared base and the channel index, and runs a burn-in to
 * set each channel's two-value state. grow extends the shared (frames, K) buffer in blocks,
 * continuing each channel from that saved state, and rows serves slices of the buffer by absolute
 * frame, dropping old rows once enough lie behind the request.
 */
#include "o2u/ar2.h"

#include "common/errors.h"
#include "o2u/core/constants.h"
#include "o2u/nparray.h"

namespace tv::o2u {

namespace {

// Draws `n` standard normal values from `gen` (one vector call), times sig.
std::vector<double> scaled_normals(const py::object& gen, int64_t n, double sig) {
    // The size check catches a generator that returns more or fewer values than asked for.
    auto z = as_c_double(gen.attr("standard_normal")(py::arg("size") = n));
    if (z.size() != n) runtime_error("standard_normal returned the wrong number of values");
    std::vector<double> e(static_cast<size_t>(n));
    const double* zp = z.data();
    for (int64_t i = 0; i < n; ++i) e[static_cast<size_t>(i)] = zp[i] * sig;
    return e;
}

// Uses Python's float() conversion, so ints, NumPy scalars and objects with __float__ are
// accepted.
double as_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// One step of the recursion x' = a1*x1 + a2*x2 + e, each product rounded
// before the sum (the reference's order; no fused multiply-add).
inline double ar2_next(double a1, double a2, double x1, double x2, double e) {
    const double a = a1 * x1;
    const double b = a2 * x2;
    return (a + b) + e;
}

}  // namespace

AR2Noise::AR2Noise(py::handle res, py::handle seed) {
    py::object r = py::reinterpret_borrow<py::object>(res);
    for (py::handle entry : r[py::str("ar")]) {
        py::object e = py::reinterpret_borrow<py::object>(entry);
        const double a1 = as_double(e[py::str("a1")]);
        const double a2 = as_double(e[py::str("a2")]);
        const double sig = as_double(e[py::str("sig")]);
        ar.push_back({a1, a2, sig});
    }
    // Python's integer XOR and modulo: a negative seed acts as two's complement,
    // and a float refuses the XOR with TypeError.
    py::object s = py::reinterpret_borrow<py::object>(seed);
    // Example: seed -1 XOR 0x5A5A5A5A is -0x5A5A5A5B, and Python's remainder by 2^32 maps that to
    // 0xA5A5A5A5.
    py::object mixed = s ^ py::int_(0x5A5A5A5A);
    py::object base = steal_or_raise(PyNumber_Remainder(mixed.ptr(), py::int_(4294967296LL).ptr()));
    base = py::int_(base);
    py::object make = numpy().attr("random").attr("default_rng");
    const auto K = ar.size();
    for (size_t j = 0; j < K; ++j) {
        py::list pair;
        pair.append(base);
        pair.append(py::int_(j));
        // Each channel's generator is seeded with the list [base, j], so channels draw from
        // distinct streams that all follow from the one seed.
        rng.append(make(pair));
    }
    state.resize(K);
    for (size_t j = 0; j < K; ++j) {
        const auto& c = ar[j];
        // The burn-in starts every channel at x1 = x2 = 0 and runs it kBurnIn steps, so the first
        // served row is already past the zero start.
        const std::vector<double> e = scaled_normals(rng[j], kBurnIn, c.sig);
        double x1 = 0.0, x2 = 0.0;
        // e[0] and e[1] are drawn and never used.
        for (int64_t t = 2; t < kBurnIn; ++t) {
            const double nx = ar2_next(c.a1, c.a2, x1, x2, e[static_cast<size_t>(t)]);
            x2 = x1;
            x1 = nx;
        }
        state[j] = {x1, x2};
    }
    // The buffer starts with zero frames; only grow adds rows.
    buf = new_array<double>({0, static_cast<py::ssize_t>(K)});
}

void AR2Noise::grow(int64_t upto, int64_t block) {
    const auto K = static_cast<py::ssize_t>(ar.size());
    // Each pass adds block frames, so the end can overshoot: with b0 0, no rows, upto 10 and block
    // 4, three passes leave 12 rows.
    while (b0 + buf.shape(0) < upto) {
        // The check sits inside the loop, so a non-positive block fails only when growth is
        // actually needed.
        if (block <= 0) value_error("AR2Noise.BLOCK must be a positive integer");
        auto blk = new_array<double>({static_cast<py::ssize_t>(block), K});
        double* out = blk.mutable_data();
        for (py::ssize_t j = 0; j < K; ++j) {
            const auto& c = ar[static_cast<size_t>(j)];
            const std::vector<double> e = scaled_normals(rng[static_cast<size_t>(j)], block, c.sig);
            double x1 = state[static_cast<size_t>(j)][0], x2 = state[static_cast<size_t>(j)][1];
            for (int64_t t = 0; t < block; ++t) {
                const double nx = ar2_next(c.a1, c.a2, x1, x2, e[static_cast<size_t>(t)]);
                x2 = x1;
                x1 = nx;
                // Row-major (block, K) layout: frame t of channel j sits at t*K + j.
                out[t * K + j] = x1;
            }
            state[static_cast<size_t>(j)] = {x1, x2};
        }
        // concatenate makes a new array, so views earlier returned by rows keep referring to the
        // old buffer.
        buf = numpy().attr("concatenate")(py::make_tuple(buf, blk), py::arg("axis") = 0);
    }
}

py::array AR2Noise::rows(int64_t t0, int64_t t1, int64_t block) {
    if (t0 < b0) index_error("AR2Noise: rows already released");
    const auto K = static_cast<py::ssize_t>(ar.size());
    // A request that ends before it starts is answered with no rows; it
    // neither grows nor releases the buffer.
    if (t1 < t0) return new_array<double>({0, K});
    grow(t1, block);
    // A NumPy slice, so the result is a view into buf, not a copy.
    py::array out = buf[py::slice(static_cast<py::ssize_t>(t0 - b0), static_cast<py::ssize_t>(t1 - b0), 1)];
    const int64_t d = t0 - b0;
    // The release comes after the view is taken, and the view keeps the old array. Example: block
    // 4, b0 0, t0 20 gives d 20 > 16, so rows 0..19 are dropped and b0 becomes 20.
    if (d > 4 * block) {
        buf = py::array_t<double>(
            py::object(buf[py::slice(static_cast<py::ssize_t>(d), static_cast<py::ssize_t>(buf.shape(0)), 1)]));
        b0 += d;
    }
    return out;
}

// Builds new lists on each call; changing them leaves the stored coefficients and state untouched.
py::list AR2Noise::ar_list() const {
    py::list out;
    for (const auto& c : ar) out.append(py::make_tuple(c.a1, c.a2, c.sig));
    return out;
}

py::list AR2Noise::state_list() const {
    py::list out;
    for (const auto& s : state) {
        py::list p;
        p.append(s[0]);
        p.append(s[1]);
        out.append(p);
    }
    return out;
}

}  // namespace tv::o2u
