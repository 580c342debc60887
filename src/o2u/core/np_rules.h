// NumPy's and Python's rules for the few operations the full-body core
// performs itself: index wrapping with NumPy's IndexError, argmin (the first
// NaN wins), element-wise maximum (NaN wins), sorted search with NaN last,
// and Python's floor division, modulo and slice bounds. Errors are
// tv::PyError carrying the kind and text Python gives.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/errors.h"

namespace tv::o2u {

// "index I is out of bounds for axis A with size N".
[[noreturn]] inline void index_out_of_bounds(int64_t index, int64_t size, int axis = 0) {
    index_error("index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
                " with size " + std::to_string(size));
}

// A position into an axis of `size` as NumPy takes it: negatives count from
// the end, anything else outside raises IndexError.
inline int64_t np_index(int64_t i, int64_t size, int axis = 0) {
    if (i < -size || i >= size) index_out_of_bounds(i, size, axis);
    return i < 0 ? i + size : i;
}

// np.argmin: the first NaN if there is one, else the first smallest value;
// ValueError for no values.
inline int64_t np_argmin(std::span<const double> v) {
    if (v.empty()) value_error("attempt to get argmin of an empty sequence");
    size_t best = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) return static_cast<int64_t>(i);
        if (v[i] < v[best]) best = i;
    }
    return static_cast<int64_t>(best);
}

// np.maximum of two doubles (NaN wins).
inline double np_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }

// NumPy's ordering for searches: NaN sorts after every number.
inline bool np_less(double a, double b) { return a < b || (b != b && a == a); }

// np.searchsorted(arr, key, side="right").
inline size_t searchsorted_right(std::span<const double> arr, double key) {
    size_t lo = 0, hi = arr.size();
    while (lo < hi) {
        const size_t mid = lo + ((hi - lo) >> 1);
        if (np_less(key, arr[mid])) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Python's a // b and a % b for integers (ZeroDivisionError for b == 0).
inline int64_t floordiv(int64_t a, int64_t b) {
    if (b == 0) raise(PyKind::ZeroDivisionError, "integer division or modulo by zero");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
inline int64_t pymod(int64_t a, int64_t b) {
    if (b == 0) raise(PyKind::ZeroDivisionError, "integer modulo by zero");
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// The bounds [a, b) that Python's slice(start, stop) selects from n items.
inline std::pair<int64_t, int64_t> slice_bounds(int64_t start, int64_t stop, int64_t n) {
    auto fix = [n](int64_t v) {
        if (v < 0) v += n;
        return std::clamp<int64_t>(v, 0, n);
    };
    const int64_t a = fix(start), b = fix(stop);
    return {a, std::max(a, b)};
}

}  // namespace tv::o2u
