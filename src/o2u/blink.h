// The streaming blink and eye process: blink onsets drawn from a hazard over
// the caller's blink features, closure profiles painted into a closure track,
// eye columns from head rotation, AR(2) noise and each eye's key, and one eye
// level per eye and frame. Y3XBOpen is the variant with an eye
// cross-calibration whose two eyes share one level.
//
// The state lives in public attributes (NumPy arrays, lists, integers) that
// the caller may read; integer counters may also be written, so every index
// taken from them is checked before use. Every call needs the GIL.
#pragma once

#include "o2u/core/blink_core.h"
#include "o2u/py.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tv::o2u {

class Y3COpen {
public:
    Y3COpen(py::object g, py::object emap, py::object P, py::object d, py::object c, py::object seed,
            py::object shift, py::object noise, py::object ehyst, py::object keep_onsets);
    virtual ~Y3COpen() = default;

    // Feeds one block: m motion rows (69 wide), the first blink feature (m
    // values or m rows) and the second (m values). A block whose parts differ
    // in length or width is refused with ValueError before anything changes.
    void add(py::handle rows, py::handle fp, py::handle fe);
    // Makes the closure track reach absolute frame hi - 1.
    void f_need(int64_t hi);
    // Tests every added, untested frame for a blink onset.
    void hazard();
    // Closes a batch: (rows, eye base, closure values, t1), or None.
    py::object base();
    // Writes the 12 eye columns of `out` from the eye base and the per-eye keys.
    void eyes(py::handle out, py::handle Rr, py::handle keys, py::handle EYE4) const;
    // Hands out every finished row: (rows, left levels, right levels), or None.
    virtual py::object pop(py::handle EYE4);

    // Parameters (never changed after construction).
    py::object g, emap;
    py::array_t<double> P;
    py::object d, c, shift, ehyst, noise, rng;
    py::array pool_f, pool_s;  // library row numbers near the rest level (flagged / not flagged)
    int64_t NX = 0;            // frames per closure profile
    py::object B, V;           // rotation / noise to eye base
    py::object aw;             // the parameter set's window list itself
    int64_t amin = 0;          // smallest window start

    // Closure track and onsets.
    py::array_t<double> f;  // f[i] is absolute frame st.fb + i
    py::list on;

    // Feature prefix sums and pending rows.
    py::object cs_last;  // None, then float64 (1, K)
    py::object cs;       // None, then float64 (rows, K); row j is frame st.cb + j
    py::array_t<float> pend;  // (n - done, 69)

    // Counters, newest onset and levels (see BlinkCounters).
    BlinkCounters st;

    py::object last_obj() const;
    void set_last(py::handle v);
    py::object prev_obj() const;
    void set_prev(py::handle v);

protected:
    // One closed batch as pop hands it to the level choice.
    struct Batch {
        py::object rows, eb, clos;  // motion rows, eye base, closure values
        int64_t t1;                 // absolute frame after the batch
        int64_t m;                  // rows in the batch
    };
    // Closes a batch (None when there is none) and returns finish(batch);
    // marks its rows handed out, or, when finish fails, restores the pending rows.
    template <class Finish>
    py::object pop_batch(Finish&& finish);
};

class Y3XBOpen : public Y3COpen {
public:
    Y3XBOpen(py::object g, py::object emap, py::object P, py::object d, py::object c, py::object seed,
             py::object shift, py::object noise, py::object ehyst, py::object keep_onsets, py::object xc);

    py::object pop(py::handle EYE4) override;

    py::object xc;
};

// Binds Python arguments to Y3COpen's parameters the way a Python signature
// does (positional, then by keyword, then the defaults); TypeError otherwise.
std::vector<py::object> bind_y3copen_args(const char* cls, py::args args, py::kwargs kwargs);

}  // namespace tv::o2u
