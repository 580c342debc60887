// A float32 C-contiguous array with shared storage: the arrays that flow
// between the model chain, the decoder-input builder and the renderer.
// Views share the storage of the array they were taken from; the storage
// lives as long as any view does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/pyfmt.h"

namespace tv::m2 {

struct Tensor {
    std::vector<int64_t> shape;
    float* data = nullptr;
    std::shared_ptr<void> owner;  // keeps `data` alive

    int64_t size() const {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return n;
    }
    int64_t ndim() const { return static_cast<int64_t>(shape.size()); }

    // A new array of uninitialised values.
    static Tensor empty(std::vector<int64_t> shape) {
        Tensor t;
        t.shape = std::move(shape);
        int64_t n = t.size();
        std::shared_ptr<float[]> mem(new float[n > 0 ? n : 1]);
        t.data = mem.get();
        t.owner = std::shared_ptr<void>(mem, mem.get());
        return t;
    }
    static Tensor zeros(std::vector<int64_t> shape) {
        Tensor t = empty(std::move(shape));
        std::memset(t.data, 0, sizeof(float) * static_cast<size_t>(t.size()));
        return t;
    }
    // A new array holding a copy of `n` values.
    static Tensor copy_of(const float* src, std::vector<int64_t> shape) {
        Tensor t = empty(std::move(shape));
        if (t.size() > 0) std::memcpy(t.data, src, sizeof(float) * static_cast<size_t>(t.size()));
        return t;
    }

    // A view of `shape` at `offset` values into this array's storage.
    Tensor view(int64_t offset, std::vector<int64_t> shape) const {
        Tensor t;
        t.shape = std::move(shape);
        t.data = data + offset;
        t.owner = owner;
        return t;
    }
    // The same values taken as another shape (a view); ValueError as NumPy's
    // reshape words it when the number of values differs.
    Tensor reshaped(std::vector<int64_t> new_shape) const {
        Tensor t = view(0, std::move(new_shape));
        if (t.size() != size()) tv::value_error(reshape_message(size(), t.shape));
        return t;
    }

    static std::string reshape_message(int64_t size, const std::vector<int64_t>& s) {
        return "cannot reshape array of size " + std::to_string(size) + " into shape " +
               tv::np_shape_text(tv::shape_dims(s));
    }
};

}  // namespace tv::m2
