// The one interface through which the host reaches LiteRT: interpreters made
// from a model path and a thread count, their signature names, and signature
// runners that take named float32 arrays and give named float32 arrays.
// Nothing else in the host touches the runtime or its Python objects: the
// runtime itself is bound by the host's Python adapter (python/litert_py.h),
// which sets the binding below at start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marlith2/tensor.h"

namespace tv::m2::litert {

struct Input {
    std::string name;
    const Tensor* value;
};

class SignatureRunner {
public:
    virtual ~SignatureRunner() = default;
    // The runner's inputs with their dimensions, in the order the runtime lists them.
    virtual std::vector<std::pair<std::string, std::vector<int64_t>>> input_details() = 0;
    // Runs with the inputs given by name; the outputs by name. An output that
    // the runtime hands over as an owned, writeable float32 array is used as
    // it is; any other is copied once into a new float32 array.
    virtual std::map<std::string, Tensor> run(const std::vector<Input>& inputs) = 0;
};

class Interpreter {
public:
    virtual ~Interpreter() = default;
    virtual std::vector<std::string> signature_names() = 0;
    virtual std::shared_ptr<SignatureRunner> runner(const std::string& name) = 0;
};

// Makes an interpreter from a model path with a thread count and allocates
// its tensors; the runtime's errors reach the caller unchanged.
using InterpreterFactory = std::function<std::unique_ptr<Interpreter>(const std::string& path, int threads)>;

// How this process reaches the runtime; set once at start-up, before any
// model chain is made without a factory of its own.
struct RuntimeBinding {
    // Binds the runtime (imports it on first use) and returns its factory.
    std::function<InterpreterFactory()> bind;
    // The installed runtime's version text, or nothing when it cannot be read.
    std::function<std::optional<std::string>()> version;
};
void set_runtime(RuntimeBinding binding);

// The factory of the bound runtime; RuntimeError when no binding is set.
InterpreterFactory bind_runtime();

}  // namespace tv::m2::litert
