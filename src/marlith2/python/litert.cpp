// LiteRT through its Python package (`ai_edge_litert`), reached from the
// host's embedded interpreter. The only place where the model code meets
// Python objects.
#include "marlith2/python/litert_py.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/numpy_view.h"
#include "marlith2/python/fs_path.h"
#include "marlith2/utf8.h"

namespace py = pybind11;

namespace tv::m2::litert {
namespace {

// A Python reference that may be dropped from any thread.
struct PyRef {
    py::object obj;
    explicit PyRef(py::object o) : obj(std::move(o)) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() {
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
};

// A read-only NumPy view of a tensor's values (no copy); the view keeps the storage alive.
py::array as_numpy(const Tensor& t) {
    std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
    return tv::numpy_view(t.data, std::move(shape), t.owner, tv::ViewAccess::ReadOnly);
}

// An output as a tensor: the array itself when it is an owned, writeable,
// C-contiguous float32 array; otherwise a new float32 copy of it.
Tensor from_output(py::handle out) {
    py::object arr = py::reinterpret_borrow<py::object>(out);
    bool usable = false;
    if (py::isinstance<py::array>(arr)) {
        auto a = py::reinterpret_borrow<py::array>(arr);
        usable = a.dtype().is(py::dtype::of<float>()) && a.owndata() && a.writeable() &&
                 (a.flags() & py::array::c_style);
    }
    if (!usable) {
        py::module_ np = py::module_::import("numpy");
        arr = np.attr("array")(arr, py::arg("dtype") = np.attr("float32"), py::arg("order") = "C");
    }
    auto a = py::reinterpret_borrow<py::array>(arr);
    Tensor t;
    for (py::ssize_t i = 0; i < a.ndim(); ++i) t.shape.push_back(a.shape(i));
    t.data = static_cast<float*>(a.mutable_data());
    t.owner = std::make_shared<PyRef>(arr);
    return t;
}

class PyRunner final : public SignatureRunner {
public:
    explicit PyRunner(py::object runner) : runner_(std::move(runner)) {}

    std::vector<std::pair<std::string, std::vector<int64_t>>> input_details() override {
        std::vector<std::pair<std::string, std::vector<int64_t>>> out;
        py::dict details = runner_.obj.attr("get_input_details")();
        for (auto [name, d] : details) {
            std::vector<int64_t> shape;
            for (auto dim : py::reinterpret_borrow<py::object>(d)["shape"]) shape.push_back(dim.cast<int64_t>());
            out.emplace_back(py::str(name).cast<std::string>(), std::move(shape));
        }
        return out;
    }

    std::map<std::string, Tensor> run(const std::vector<Input>& inputs) override {
        py::dict kwargs;
        for (const auto& in : inputs) kwargs[py::str(in.name)] = as_numpy(*in.value);
        py::object result = runner_.obj(**kwargs);
        std::map<std::string, Tensor> out;
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(result))
            out.emplace(py::str(name).cast<std::string>(), from_output(value));
        return out;
    }

private:
    PyRef runner_;
};

class PyInterpreter final : public Interpreter {
public:
    explicit PyInterpreter(py::object it) : it_(std::move(it)) {}

    std::vector<std::string> signature_names() override {
        std::vector<std::string> names;
        py::object sigs = it_.obj.attr("get_signature_list")();
        for (auto k : sigs) names.push_back(py::str(k).cast<std::string>());
        return names;
    }

    std::shared_ptr<SignatureRunner> runner(const std::string& name) override {
        return std::make_shared<PyRunner>(it_.obj.attr("get_signature_runner")(name));
    }

private:
    PyRef it_;
};

// The model path as LiteRT takes it: text, as os.fsdecode gives it, for a
// UTF-8 path; the path's own bytes for any other, because LiteRT hands the
// value on to C++ through os.fspath and refuses text that holds surrogate
// escapes, while it takes bytes as they are.
py::object model_path(const std::string& path) {
    if (tv::m2::is_utf8(path)) return tv::m2::fs_text(path);
    return py::bytes(path);
}

}  // namespace

InterpreterFactory python_factory(py::object make) {
    auto maker = std::make_shared<PyRef>(std::move(make));
    return [maker](const std::string& path, int threads) -> std::unique_ptr<Interpreter> {
        py::object it = maker->obj(py::arg("model_path") = model_path(path), py::arg("num_threads") = threads);
        it.attr("allocate_tensors")();
        return std::make_unique<PyInterpreter>(std::move(it));
    };
}

void bind_python_runtime() {
    set_runtime({[] { return python_factory(py::module_::import("ai_edge_litert.interpreter").attr("Interpreter")); },
                 python_runtime_version});
}

}  // namespace tv::m2::litert
