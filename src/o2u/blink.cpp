/*
 * Runs the streaming blink and eye process on the Python side around the numeric core in
 * blink_core. add stacks each block's two blink features, extends the prefix sums in cs and queues
 * its motion rows in pend. hazard hands the untested frames to run_hazard, with HazardHooks
 * supplying the generator's draws, NumPy's dot product and a growing closure track, and then drops
 * prefix-sum rows no window can reach. base cuts the rows [done, n) off pend and computes their
 * eye base and closure values. pop_batch wraps base with a per-class finish step that writes the
 * eye columns and picks levels, and advances st.done only when that step succeeds.
 */
#include "o2u/blink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/pyfmt.h"
#include "o2u/core/np_rules.h"
#include "o2u/nparray.h"
#include "o2u/numeric.h"

namespace tv::o2u {

namespace {

// base reads columns 63 to 65 of each row as the three pose values multiplied by B.
constexpr py::ssize_t kRowWidth = 69;     // values per motion row

py::object none() { return py::none(); }

// Floats are truncated toward zero, e.g. 2.7 gives 2 and -2.7 gives -2.
int64_t to_int64(py::handle v) {
    // int(v): what Python does with a number used as a count or a frame offset.
    return steal_or_raise(PyNumber_Long(v.ptr())).cast<int64_t>();
}

// Unlike to_int64, a float such as 2.0 is refused with TypeError.
int64_t index_value(py::handle v) {
    // operator.index(v): integers only (bool and NumPy integers included).
    return steal_or_raise(PyNumber_Index(v.ptr())).cast<int64_t>();
}

double to_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// Being [[noreturn]] lets broadcast_to end on this call without a return statement.
[[noreturn]] void broadcast_error(const std::vector<py::ssize_t>& a, const std::vector<py::ssize_t>& b) {
    value_error("operands could not be broadcast together with shapes " + tv::np_shape_text(tv::shape_dims(a)) + " " +
                tv::np_shape_text(tv::shape_dims(b)) + " ");
}

// Values of a parameter vector that meets an L-long vector element-wise:
// L values, or one value that every element shares.
struct Broadcast {
    py::array_t<double, py::array::c_style> a;
    // A step of 0 makes at(i) read element 0 for every i, so one stored value serves the whole
    // vector.
    size_t step = 1;
    double at(size_t i) const { return a.data()[i * step]; }
};

// Only 0-d or 1-d input is accepted: with L = 5, a scalar 0.3 gives step 0 and a (5,) array gives
// step 1, while a (4,) or (1, 5) array raises ValueError naming shapes (5,) and (4,) or (1, 5).
Broadcast broadcast_to(py::handle v, py::ssize_t L) {
    Broadcast b{as_c_double(np_asarray(v, "float64"))};
    if (b.a.ndim() <= 1 && b.a.size() == L) return b;
    if (b.a.ndim() <= 1 && b.a.size() == 1) {
        b.step = 0;
        return b;
    }
    broadcast_error({L}, shape_of(b.a));
}

py::array_t<int64_t> as_int64_array(py::handle v) {
    return py::array_t<int64_t>::ensure(np_contiguous(v, "int64"));
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

Y3COpen::Y3COpen(py::object g_, py::object emap_, py::object P_, py::object d_, py::object c_, py::object seed,
                 py::object shift_, py::object noise_, py::object ehyst_, py::object keep_onsets_)
    : g(std::move(g_)), emap(std::move(emap_)) {
    py::module_ np = numpy();
    P = py::array_t<double>::ensure(np_asarray(P_, "float64"));
    d = std::move(d_);
    c = std::move(c_);
    shift = std::move(shift_);
    ehyst = std::move(ehyst_);
    noise = std::move(noise_);

    // The generator's seed: int(seed), its non-negative remainder modulo 2**32.
    py::object seed_int = steal_or_raise(PyNumber_Long(seed.ptr()));
    // Python's remainder with a positive modulus is never negative, so a seed of -1 gives
    // 4294967295 and 2**32 + 7 gives 7.
    py::int_ modulus(uint64_t{4294967296ULL});
    rng = np.attr("random").attr("default_rng")(steal_or_raise(PyNumber_Remainder(seed_int.ptr(), modulus.ptr())));

    // The profiles nearest the avatar's rest level, split by their flag.
    py::object rest_pair = emap.attr("rest");
    // The rest level is the mean of the pair, e.g. (0.2, 0.4) gives 0.3.
    const double rest = 0.5 * (to_double(rest_pair[py::int_(0)]) + to_double(rest_pair[py::int_(1)]));
    py::object dist = np.attr("abs")(np.attr("subtract")(g.attr("pre"), rest));
    py::object order = np.attr("argsort")(dist);
    // Only the first k row numbers by distance are kept; k of None keeps them all.
    py::object kept = order[py::slice(py::none(), g.attr("k"), py::none())];
    // The flags are read in the same sorted order as kept, so both pools list library rows from
    // nearest to farthest.
    py::object flags = np_asarray(g.attr("flut"), "bool")[kept];
    pool_f = kept[flags];
    pool_s = kept[np.attr("logical_not")(flags)];

    py::array lib = np_asarray(g.attr("lib"), "float64");
    // Checked before shape(1) is read; the error wording matches Python's tuple IndexError.
    if (lib.ndim() < 2) index_error("tuple index out of range");
    NX = static_cast<int64_t>(lib.shape(1));

    py::object res = g.attr("res");
    B = np.attr("asarray")(res["B"]);
    V = np.attr("asarray")(res["V"]);

    aw = g.attr("aw");
    py::list starts;
    for (py::handle pair : aw) starts.append(pair[py::int_(0)]);
    // An empty window list makes builtins.min raise ValueError here.
    amin = to_int64(py::module_::import("builtins").attr("min")(starts));

    // The track starts with room for kTrackHeadroom frames plus one full closure profile.
    f = new_array<double>({static_cast<py::ssize_t>(kTrackHeadroom + NX)});
    on = py::list();
    st = BlinkCounters{};
    st.keep_onsets = to_int64(keep_onsets_);
    // A count of 0 is allowed; record_onset then empties the onset list after each onset.
    if (st.keep_onsets < 0) {
        value_error("keep_onsets must be a non-negative count, not " + std::to_string(st.keep_onsets));
    }
    cs_last = none();
    cs = none();
    // An empty (0, 69) array lets the first concatenate in add join rows of the right width.
    pend = new_array<float>({0, kRowWidth});
}

// ---- feeding ------------------------------------------------------------------------------------

void Y3COpen::add(py::handle rows, py::handle fp, py::handle fe) {
    py::module_ np = numpy();
    // Everything is computed first and committed together, so a refused
    // block leaves the process as it was.
    py::object block_obj = np.attr("column_stack")(py::make_tuple(np_asarray(fp, "float64"), np_asarray(fe, "float64")));
    auto block = as_c_double(block_obj);
    const py::ssize_t m = block.shape(0), K = block.shape(1);
    // After the first block, a block without frames adds no sums: its
    // feature width is never compared with the earlier blocks'.
    const bool new_sums = cs_last.is_none() || m > 0;

    py::array_t<double, py::array::c_style> prior_last, prior;
    if (!new_sums) {
        // nothing to sum
    } else if (cs_last.is_none()) {
        // On the first block prior has one row, so sums gets 1 + m rows, e.g. a first block of 4
        // frames with K = 3 gives a (5, 3) array.
        prior_last = new_array<double>({1, K});
        prior = new_array<double>({1, K});
    } else {
        prior_last = as_c_double(cs_last);
        prior = as_c_double(cs);
        // Each later block must match the width of the earlier blocks; the check runs before
        // anything is committed.
        if (prior_last.ndim() != 2 || prior_last.shape(1) != K) broadcast_error({m, K}, shape_of(prior_last));
        if (prior.ndim() != 2 || prior.shape(1) != K) {
            value_error("all the input array dimensions except for the concatenation axis must match exactly");
        }
    }
    const py::ssize_t r0 = new_sums ? prior.shape(0) : 0;
    py::array_t<double, py::array::c_style> sums({new_sums ? r0 + m : 0, K});
    double* out = sums.mutable_data();
    if (new_sums) {
        // The sums go into a fresh array; cs is only replaced at the commit below, so any error
        // before it leaves the old sums in place.
        extend_prefix_sums({prior.data(), static_cast<size_t>(r0 * K)}, {prior_last.data(), static_cast<size_t>(K)},
                           {block.data(), static_cast<size_t>(m * K)}, static_cast<size_t>(K),
                           {out, static_cast<size_t>((r0 + m) * K)});
    }
    py::object new_last = prior_last;
    // new_last is the last row written; a first block with no frames keeps the (1, K) prior_last
    // instead.
    if (m > 0) {
        py::array_t<double, py::array::c_style> l({py::ssize_t{1}, K});
        std::memcpy(l.mutable_data(), out + (r0 + m - 1) * K, sizeof(double) * static_cast<size_t>(K));
        new_last = l;
    }
    py::array rows32 = np_asarray(rows, "float32");
    // A 0-d rows value counts as zero rows.
    const int64_t added = rows32.ndim() == 0 ? 0 : static_cast<int64_t>(rows32.shape(0));
    if (added != m) {
        value_error("add: " + std::to_string(added) + " motion rows but " + std::to_string(m) +
                    " feature rows; a block needs one feature row per motion row");
    }
    // NumPy's concatenate refuses rows whose width is not 69 or that are not 2-d, still before
    // anything is committed.
    py::object joined = np.attr("concatenate")(py::make_tuple(pend, rows32));
    auto new_pend = py::array_t<float>::ensure(joined);

    // Commit: only assignments follow, so a refused block has changed no attribute.
    if (new_sums) {
        cs_last = new_last;
        cs = sums;
    }
    pend = new_pend;
    st.n += added;
}

void Y3COpen::f_need(int64_t hi) {
    // When growth is needed, the keep values starting at from move to the front of a new array of
    // grow->size and st.fb becomes grow->fb, which keeps f[i] meaning frame st.fb + i.
    const auto grow = plan_track_growth(st.fb, st.done, static_cast<int64_t>(f.size()), hi);
    if (!grow) return;
    st.fb = grow->fb;
    auto grown = new_array<double>({static_cast<py::ssize_t>(grow->size)});
    if (grow->keep > 0) {
        std::memcpy(grown.mutable_data(), f.data() + grow->from, sizeof(double) * static_cast<size_t>(grow->keep));
    }
    f = grown;
}

// ---- onset hazard -----------------------------------------------------------------------------

namespace {

// The hazard's draws and dot product, made with the process's own generator
// and NumPy, in the order the core asks for them.
class HazardHooks final : public BlinkHooks {
public:
    // Connects the core's callbacks to the process's generator, NumPy's dot, the weights w and the
    // flagged share q.
    HazardHooks(Y3COpen& y, py::object dot, py::object x, py::object w, py::object q, py::object random,
                py::object integers)
        : y_(y), dot_(std::move(dot)), x_(std::move(x)), w_(std::move(w)), q_(std::move(q)),
          random_(std::move(random)), integers_(std::move(integers)) {}

    // x is the core's view of x_ itself, so NumPy reads the values just written.
    double score(std::span<const double>) override { return to_double(dot_(x_, w_)); }
    // Generator.random draws a float from [0, 1).
    double uniform() override { return to_double(random_()); }
    // Generator.integers(high) draws an integer from [0, high).
    int64_t integer(int64_t high) override { return index_value(integers_(py::int_(high))); }
    // Only meaningful when q is not None, which the model records as has_flagged_share.
    double flagged_share() override { return to_double(q_); }
    // f_need may replace f, so the span is taken after the call and covers the whole new array.
    std::span<double> track(int64_t hi) override {
        y_.f_need(hi);
        return {y_.f.mutable_data(), static_cast<size_t>(y_.f.size())};
    }
    // Only the newest keep onsets are held: with keep 64 and 65 held, the oldest is removed; with
    // keep 0, every held onset is removed.
    void record_onset(int64_t t, int64_t keep) override {
        y_.on.append(py::int_(t));
        const auto held = static_cast<int64_t>(py::len(y_.on));
        if (held > keep) {
            const int64_t drop = keep > 0 ? held - keep : held;
            PyList_SetSlice(y_.on.ptr(), 0, static_cast<py::ssize_t>(drop), nullptr);
        }
    }

private:
    // A reference to the process, so the hooks must not outlive the hazard call that creates them.
    Y3COpen& y_;
    py::object dot_, x_, w_, q_, random_, integers_;
};

// The span points into a's buffer and is valid only while a is alive; hazard keeps both pool
// arrays in locals until run_hazard returns.
std::span<const int64_t> int64_span(const py::array_t<int64_t>& a) {
    return {a.data(), static_cast<size_t>(a.size())};
}

}  // namespace

void Y3COpen::hazard() {
    py::object cs_now = cs;
    // Testing is needed only when some added frame is past st.th.
    if (st.th < st.n) {
        // Mirrors the TypeError Python raises when None is indexed.
        if (cs_now.is_none()) type_error("'NoneType' object is not subscriptable");
        auto sums = as_c_double(cs_now);
        if (sums.ndim() != 2) index_error("too many indices for array");
        HazardModel model;
        model.sums.rows = static_cast<int64_t>(sums.shape(0));
        model.sums.K = static_cast<int64_t>(sums.shape(1));
        model.sums.data = {sums.data(), static_cast<size_t>(sums.size())};
        // cb is the absolute frame of the first prefix-sum row, so the core can map frames to
        // rows.
        model.sums.cb = st.cb;

        model.ref = to_int64(g.attr("REF"));
        const std::vector<double> edges = current_tbins();
        if (edges.size() < 2) value_error("tau_feat: TBINS needs at least two edges");
        model.edges = edges;
        std::vector<Window> windows;
        for (py::handle pair : aw) windows.emplace_back(to_int64(pair[py::int_(0)]), to_int64(pair[py::int_(1)]));
        model.windows = windows;
        // The feature count sets the length that the means, spreads and the scratch vector x must
        // share.
        const auto L = static_cast<py::ssize_t>(hazard_feature_count(edges.size(), windows.size(), model.sums.K));
        const Broadcast mu = broadcast_to(g.attr("mu_x"), L);
        const Broadcast sd = broadcast_to(g.attr("sd_x"), L);
        // A shared mean or spread comes with step 0, so the core reads one value for every
        // feature.
        model.mu = {mu.a.data(), static_cast<size_t>(mu.a.size())};
        model.mu_step = mu.step;
        model.sd = {sd.a.data(), static_cast<size_t>(sd.a.size())};
        model.sd_step = sd.step;
        py::object w = g.attr("w");
        model.bias = to_double(g.attr("b"));
        model.shift = to_double(shift);
        py::object q = g.attr("q");
        model.has_flagged_share = !q.is_none();
        py::object dot = numpy().attr("dot");
        py::object random = rng.attr("random");
        py::object integers = rng.attr("integers");
        // lib is read again and must be 2-d; its columns give nx, the frames of one profile.
        auto lib = as_c_double(g.attr("lib"));
        if (lib.ndim() != 2) index_error("too many indices for array");
        model.lib = {lib.data(), static_cast<size_t>(lib.size())};
        model.lib_rows = static_cast<int64_t>(lib.shape(0));
        model.nx = static_cast<int64_t>(lib.shape(1));
        const auto flagged = as_int64_array(pool_f), plain = as_int64_array(pool_s);
        model.pool_f = int64_span(flagged);
        model.pool_s = int64_span(plain);
        // x is both the core's scratch vector and the array passed to np.dot, so one buffer serves
        // both.
        py::array_t<double, py::array::c_style> x(L);

        HazardHooks hooks(*this, dot, x, w, q, random, integers);
        run_hazard(model, st, hooks, {x.mutable_data(), static_cast<size_t>(L)});
    }

    // Trimming runs even when no frame was tested, once any sums exist.
    if (cs.is_none()) return;
    // Rows before the returned frame are dropped, capped at the rows held: with cb 100, keep_from
    // 130 and 50 rows, 30 go, 20 stay and cb becomes 130.
    if (const auto keep_from = sums_trim_point(st.th, amin, st.n, st.cb)) {
        auto sums = as_c_double(cs);
        const auto rows = static_cast<int64_t>(sums.shape(0));
        // An array that is not 2-d is copied as single-value rows.
        const auto K = sums.ndim() == 2 ? static_cast<py::ssize_t>(sums.shape(1)) : py::ssize_t{1};
        const int64_t drop = std::min(*keep_from - st.cb, rows);
        py::array_t<double, py::array::c_style> kept({static_cast<py::ssize_t>(rows - drop), K});
        if (rows - drop > 0) {
            std::memcpy(kept.mutable_data(), sums.data() + drop * K, sizeof(double) * static_cast<size_t>((rows - drop) * K));
        }
        cs = kept;
        st.cb = *keep_from;
    }
}

// ---- eye base, eye columns, levels ------------------------------------------------------------

py::object Y3COpen::base() {
    // Running hazard first makes every frame of the batch tested before its closure values are
    // read.
    hazard();
    const int64_t t0 = st.done, t1 = st.n;
    if (t1 <= t0) return none();
    const int64_t m = t1 - t0;
    // pend must hold at least the m rows of the batch, each 69 wide.
    if (pend.ndim() != 2 || pend.shape(1) != kRowWidth || pend.shape(0) < m) {
        value_error("Y3COpen: " + std::to_string(pend.ndim() == 2 ? pend.shape(0) : 0) +
                    " pending rows for " + std::to_string(m) + " frames added");
    }
    // pend is shrunk before the work below; saved restores it if that work throws.
    py::array_t<float> saved = pend;
    auto all = py::array_t<float, py::array::c_style>::ensure(pend);
    const auto have = static_cast<int64_t>(all.shape(0));
    py::array_t<float, py::array::c_style> rows({static_cast<py::ssize_t>(m), kRowWidth});
    py::array_t<float, py::array::c_style> rest({static_cast<py::ssize_t>(have - m), kRowWidth});
    std::memcpy(rows.mutable_data(), all.data(), sizeof(float) * static_cast<size_t>(m * kRowWidth));
    if (have > m) {
        std::memcpy(rest.mutable_data(), all.data() + m * kRowWidth,
                    sizeof(float) * static_cast<size_t>((have - m) * kRowWidth));
    }
    pend = rest;
    try {
        py::module_ np = numpy();
        py::array_t<double, py::array::c_style> pose({static_cast<py::ssize_t>(m), py::ssize_t{3}});
        for (int64_t i = 0; i < m; ++i) {
            for (int k = 0; k < 3; ++k) pose.mutable_data()[i * 3 + k] = rows.data()[i * kRowWidth + 63 + k];
        }
        // Noise rows are asked for by absolute frame range [t0, t1).
        py::object N = noise.attr("rows")(py::int_(t0), py::int_(t1));
        // The eye base is pose·B + N·V, one row per frame.
        py::object eb = np.attr("add")(np.attr("matmul")(pose, B), np.attr("matmul")(N, V));
        f_need(t1);
        // Frames before st.fb have been dropped from the track and cannot be read.
        if (t0 < st.fb) index_error("frame " + std::to_string(t0) + " lies before the closure track");
        py::array_t<double> clos(static_cast<py::ssize_t>(m));
        std::memcpy(clos.mutable_data(), f.data() + (t0 - st.fb), sizeof(double) * static_cast<size_t>(m));
        return py::make_tuple(rows, eb, clos, py::int_(t1));
    } catch (...) {
        pend = saved;
        throw;
    }
}

void Y3COpen::eyes(py::handle out, py::handle Rr, py::handle keys, py::handle EYE4) const {
    py::module_ np = numpy();
    py::object k = np_asarray(keys, "float64");
    const py::slice all{py::none(), py::none(), py::none()};
    py::object u = g.attr("u");
    py::object dL = path_delta(k[py::make_tuple(all, 0)], d, c, u);
    py::object dR = path_delta(k[py::make_tuple(all, 1)], d, c, u);
    // The left eye gives columns 0 to 5 of its delta and the right eye columns 6 to 11, which
    // together make 12.
    py::object joined = np.attr("hstack")(
        py::make_tuple(dL[py::make_tuple(all, py::slice(0, 6, 1))], dR[py::make_tuple(all, py::slice(6, 12, 1))]));
    py::object s = np.attr("add")(joined, Rr).attr("astype")("float32");
    py::object target = py::reinterpret_borrow<py::object>(out);
    py::object cols = py::reinterpret_borrow<py::object>(EYE4);
    // Column j of the result goes to column EYE4[j] of out, written in place.
    for (int j = 0; j < 12; ++j) {
        target[py::make_tuple(all, cols[py::int_(j)])] = s[py::make_tuple(all, j)];
    }
}

namespace {

// The per-frame key pairs of a batch of m frames, checked before reading.
py::array_t<double, py::array::c_style> key_pairs(py::handle keys, int64_t m) {
    // Converted to C-ordered float64 before its shape is checked.
    auto kc = as_c_double(keys);
    if (kc.ndim() != 2 || kc.shape(0) != m || kc.shape(1) != 2) {
        value_error("eye keys must be " + std::to_string(m) + " rows of two values, not shape " +
                    tv::py_shape_repr(tv::shape_dims(shape_of(kc))));
    }
    return kc;
}

}  // namespace

template <class Finish>
py::object Y3COpen::pop_batch(Finish&& finish) {
    // base restores pend only on its own errors; this copy restores it when finish fails.
    py::array_t<float> saved = pend;
    py::object batch = base();
    if (batch.is_none()) return batch;
    try {
        Batch b{batch[py::int_(0)], batch[py::int_(1)], batch[py::int_(2)], to_int64(batch[py::int_(3)]), 0};
        // m comes from the rows actually returned, not from t1 minus done.
        b.m = static_cast<int64_t>(py::len(b.rows));
        py::object out = finish(b);
        // done advances only after finish succeeds, so a failed pop leaves pend and done
        // unchanged.
        st.done = b.t1;
        return out;
    } catch (...) {
        pend = saved;
        throw;
    }
}

py::object Y3COpen::pop(py::handle EYE4) {
    return pop_batch([&](const Batch& b) {
        const int64_t m = b.m;
        // The keys come from the batch's closure values; eyes writes into b.rows, the same rows
        // returned.
        py::object keys = emap.attr("key")(b.clos);
        eyes(b.rows, b.eb, keys, EYE4);
        auto kc = key_pairs(keys, m);
        auto Pc = as_c_double(P);
        const double eh = to_double(ehyst);
        py::array_t<int64_t> lev_l(static_cast<py::ssize_t>(m)), lev_r(static_cast<py::ssize_t>(m));
        // Each eye's level depends on its key, P, the hysteresis eh and the previous pair; the
        // last pair is kept for the next batch.
        st.prev = eye_levels({kc.data(), static_cast<size_t>(2 * m)}, {Pc.data(), static_cast<size_t>(Pc.size())}, eh,
                             st.prev, {lev_l.mutable_data(), static_cast<size_t>(m)},
                             {lev_r.mutable_data(), static_cast<size_t>(m)});
        return py::make_tuple(b.rows, lev_l, lev_r);
    });
}

// ---- attributes ---------------------------------------------------------------------------------

py::object Y3COpen::last_obj() const { return st.last ? py::object(py::int_(*st.last)) : none(); }

void Y3COpen::set_last(py::handle v) {
    if (v.is_none()) st.last.reset();
    else st.last = index_value(v);
}

py::object Y3COpen::prev_obj() const {
    return st.prev ? py::object(py::make_tuple(st.prev->first, st.prev->second)) : none();
}

// Any sequence of exactly two integers is accepted, e.g. [2, 3]; each goes through operator.index.
void Y3COpen::set_prev(py::handle v) {
    if (v.is_none()) {
        st.prev.reset();
        return;
    }
    py::sequence s = py::reinterpret_borrow<py::sequence>(v);
    if (!PySequence_Check(v.ptr()) || py::len(s) != 2) type_error("prev must be None or a pair of level indices");
    st.prev = std::make_pair(index_value(s[0]), index_value(s[1]));
}

// ---- Y3XBOpen -----------------------------------------------------------------------------------

Y3XBOpen::Y3XBOpen(py::object g_, py::object emap_, py::object P_, py::object d_, py::object c_, py::object seed,
                   py::object shift_, py::object noise_, py::object ehyst_, py::object keep_onsets_, py::object xc_)
    : Y3COpen(std::move(g_), std::move(emap_), std::move(P_), std::move(d_), std::move(c_), std::move(seed),
              std::move(shift_), std::move(noise_), std::move(ehyst_), std::move(keep_onsets_)),
      xc(std::move(xc_)) {}

py::object Y3XBOpen::pop(py::handle EYE4) {
    return pop_batch([&](const Batch& b) {
        const int64_t m = b.m;
        py::object k = emap.attr("key")(b.clos);
        // The eye columns use the cross-calibrated keys, while levels and the key check use the
        // raw ones.
        py::object keys = xc.attr("keys")(k);
        auto kc = key_pairs(k, m);
        const py::slice all{py::none(), py::none(), py::none()};
        py::object kk = py::reinterpret_borrow<py::object>(kc);
        auto lv0 = as_c_double(xc.attr("lev")(kk[py::make_tuple(all, 0)]));
        auto lv1 = as_c_double(xc.attr("lev")(kk[py::make_tuple(all, 1)]));
        if (lv0.size() != m || lv1.size() != m) value_error("XCal.lev must give one level per frame");
        eyes(b.rows, b.eb, keys, EYE4);

        // E is the number of values in P and is handed to shared_levels with the two level arrays.
        const auto E = static_cast<size_t>(P.size());
        const double eh = to_double(ehyst);
        py::array_t<int64_t> sel(static_cast<py::ssize_t>(m));
        st.prev = shared_levels({lv0.data(), static_cast<size_t>(m)}, {lv1.data(), static_cast<size_t>(m)}, E, eh,
                                st.prev, {sel.mutable_data(), static_cast<size_t>(m)});
        // sel is returned twice as separate arrays, so both eyes carry the same levels and writing
        // to one leaves the other unchanged.
        py::array_t<int64_t> copy(static_cast<py::ssize_t>(m));
        if (m > 0) std::memcpy(copy.mutable_data(), sel.data(), sizeof(int64_t) * static_cast<size_t>(m));
        return py::make_tuple(b.rows, sel, copy);
    });
}

// ---- argument binding ---------------------------------------------------------------------------

std::vector<py::object> bind_y3copen_args(const char* cls, py::args args, py::kwargs kwargs) {
    static const char* const order[] = {"g", "emap", "P", "d", "c", "seed", "shift", "noise", "ehyst", "keep_onsets"};
    // The messages count self, as Python's do: 11 arguments give "takes from 9 to 11 positional
    // arguments but 12 were given".
    constexpr size_t total = 10, required = 8;
    const std::string fn = std::string(cls) + ".__init__()";
    if (args.size() > total) {
        type_error(fn + " takes from " + std::to_string(required + 1) + " to " + std::to_string(total + 1) +
                   " positional arguments but " + std::to_string(args.size() + 1) + " were given");
    }
    std::vector<py::object> out(total);
    std::vector<bool> set(total, false);
    for (size_t i = 0; i < args.size(); ++i) {
        out[i] = args[i];
        set[i] = true;
    }
    // A keyword is matched by name; one that repeats a positional slot is refused as a second
    // value.
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        size_t i = 0;
        while (i < total && key != order[i]) ++i;
        if (i == total) type_error(fn + " got an unexpected keyword argument '" + key + "'");
        if (set[i]) type_error(fn + " got multiple values for argument '" + key + "'");
        out[i] = py::reinterpret_borrow<py::object>(item.second);
        set[i] = true;
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < required; ++i) {
        if (!set[i]) missing.push_back(order[i]);
    }
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i) {
            // Two names join as 'a' and 'b', three or more as 'a', 'b', and 'c'.
            if (i) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
            list += "'" + missing[i] + "'";
        }
        type_error(fn + " missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + list);
    }
    // The defaults are ehyst 0.95 and keep_onsets 64.
    if (!set[8]) out[8] = py::float_(0.95);
    if (!set[9]) out[9] = py::int_(64);
    return out;
}

}  // namespace tv::o2u
