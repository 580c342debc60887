// The runtime binding the Python adapter sets at start-up, and the two
// operations the host reaches it through.
#include <utility>

#include "common/errors.h"
#include "marlith2/litert.h"
#include "marlith2/q8gd.h"

namespace tv::m2 {
namespace {

litert::RuntimeBinding& binding() {
    static auto* b = new litert::RuntimeBinding();  // never released
    return *b;
}

}  // namespace

namespace litert {

void set_runtime(RuntimeBinding b) { binding() = std::move(b); }

InterpreterFactory bind_runtime() {
    if (!binding().bind) tv::runtime_error("no LiteRT runtime is bound in this process");
    return binding().bind();
}

}  // namespace litert

std::optional<std::string> litert_runtime_version() {
    if (!binding().version) return std::nullopt;
    return binding().version();
}

}  // namespace tv::m2
