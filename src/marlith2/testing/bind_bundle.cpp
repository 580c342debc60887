/*
 * Registers Python test bindings for the bundle readers on module m, converting their C++ results
 * into tuples, lists, bytes and None. Optional names become str or None. Member bytes are copied
 * into Python bytes, and streamed pieces are gathered and checked on the way.
 */
#include <pybind11/stl.h>

#include <stdexcept>

#include "marlith2/bundle.h"
#include "marlith2/python/fs_path.h"
#include "marlith2/testing/bindings.h"

namespace py = pybind11;

using tv::m2::fs_text;

void tv::m2::testing::bind_bundle(pybind11::module_& m) {
    m.def("_qva_toc", [](const std::string& path) -> py::object {
        // An empty result becomes None, and each entry becomes a (name, offset, size) tuple.
        auto toc = tv::m2::_qva_toc(path);
        if (!toc) return py::none();
        py::list out;
        for (const auto& e : *toc) out.append(py::make_tuple(py::str(e.name), e.offset, e.size));
        return out;
    });
    m.def("_member_bytes", [](const std::string& bundle, const std::vector<std::string>& names) -> py::tuple {
        tv::m2::Member got = tv::m2::_member_bytes(bundle, names);
        // A member that is not found gives (None, None).
        if (!got) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(py::str(*got.name), py::bytes(got.bytes));
    });
    // The same read with a length bound: (name, bytes, None), (name, None,
    // length) for a member longer than the bound, or (None, None, None).
    m.def("_member_bytes_at_most",
          [](const std::string& bundle, const std::vector<std::string>& names, uint64_t max_length) -> py::tuple {
              tv::m2::Member got = tv::m2::_member_bytes(bundle, names, max_length);
              if (!got) return py::make_tuple(py::none(), py::none(), py::none());
              // For a member over the bound, too_long holds its length, which fills the third slot
              // in place of the bytes.
              if (got.too_long) return py::make_tuple(py::str(*got.name), py::none(), *got.too_long);
              return py::make_tuple(py::str(*got.name), py::bytes(got.bytes), py::none());
          });
    // Bound directly, so pybind11 converts the name list and the optional result.
    m.def("_member_present", &tv::m2::_member_present);
    // The member streamed: (name, number of pieces, bytes), or (None, 0, b"").
    m.def("_member_stream", [](const std::string& bundle, const std::vector<std::string>& names) -> py::tuple {
        std::string bytes;
        size_t pieces = 0;
        std::optional<std::string> name = tv::m2::_member_stream(bundle, names, [&](std::string_view piece) {
            // Empty pieces and pieces over kMemberPiece raise logic_error, which reaches Python as
            // an exception, so a test catches any stream that breaks the piece bound.
            if (piece.empty() || piece.size() > tv::m2::kMemberPiece) throw std::logic_error("bad piece");
            bytes.append(piece);
            ++pieces;
        });
        return py::make_tuple(name ? py::object(py::str(*name)) : py::none(), pieces, py::bytes(bytes));
    });
    // Exposed as a function, so Python reads it as JSON_MEMBER_MAX().
    m.def("JSON_MEMBER_MAX", [] { return tv::m2::kJsonMemberMax; });
    m.def("_listing", [](const std::string& bundle) {
        py::list out;
        // Each name passes through fs_text before it reaches Python.
        for (const auto& nm : tv::m2::_listing(bundle)) out.append(fs_text(nm));
        return out;
    });
}
