#include "o2u/nparray.h"

#include "common/errors.h"

namespace tv::o2u {

py::module_ numpy() {
    // sys.modules keeps it; the import after the first is a dictionary lookup.
    return py::module_::import("numpy");
}

py::array np_asarray(py::handle x, const char* dtype) {
    return numpy().attr("asarray")(x, py::arg("dtype") = dtype);
}

py::array np_astype(py::handle x, const char* dtype) {
    return py::reinterpret_borrow<py::object>(x).attr("astype")(dtype);
}

py::array np_contiguous(py::handle x, const char* dtype) {
    // Unlike np.ascontiguousarray this keeps a 0-d array 0-d.
    return numpy().attr("asarray")(x, py::arg("dtype") = dtype, py::arg("order") = "C");
}

py::array_t<double, py::array::c_style> as_c_double(py::handle a) {
    return py::array_t<double, py::array::c_style>::ensure(np_contiguous(a, "float64"));
}

py::array_t<float, py::array::c_style> as_c_float(py::handle a) {
    return py::array_t<float, py::array::c_style>::ensure(np_contiguous(a, "float32"));
}

std::vector<py::ssize_t> shape_of(const py::array& a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

py::object np_float64(double v) { return numpy().attr("float64")(v); }

py::dict load_npz(py::handle file) {
    py::module_ np = numpy();
    py::object z = np.attr("load")(file, py::arg("allow_pickle") = false);
    // A plain .npy file loads as one array, not as an archive of members.
    if (!py::hasattr(z, "files")) {
        if (py::hasattr(z, "close")) z.attr("close")();
        value_error("not an .npz archive of arrays");
    }
    py::dict members;
    try {
        for (py::handle name : z.attr("files")) {
            py::object arr = z[name];
            if (!py::isinstance<py::array>(arr)) {
                value_error("npz member " + py::str(name).cast<std::string>() + " is not a NumPy array");
            }
            members[name] = arr;
        }
    } catch (...) {
        z.attr("close")();
        throw;
    }
    z.attr("close")();
    return members;
}

}  // namespace tv::o2u
