// What talvorin._open sets when it loads: its logger, constants, the quiet
// period, the cache's process-wide state and the advisory-lock probe.
#pragma once

#include <pybind11/pybind11.h>

namespace tv::open {

namespace py = pybind11;

// _log, _SAMPLE_RATE, _CODE, the four engine-id sets and _QUIET, in that order.
void set_constants(py::module_& m);

// _QUIET from the text of TALVORIN_RENDER_QUIET ("10" where it is unset):
// float() of the whole text; a text float() rejects, the empty one included,
// raises its ValueError, and so does "nan" (a quiet period that is not a
// number would make a render wait forever).
double quiet_seconds(py::handle text);

// _DEFAULT_CACHE_GB, _EVICT_MIN_IDLE_S, _EVICTION_WAIT_S, _TMP_RE, _HELD,
// _SWEPT and _fcntl.
void set_cache_state(py::module_& m);

}  // namespace tv::open
