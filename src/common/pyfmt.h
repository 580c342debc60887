// Python's text forms of values, as they appear inside messages and log lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv {

// repr() of a str given as UTF-8: single quotes unless the text holds a single
// quote and no double quote; backslashes and unprintable characters escaped.
std::string py_repr(std::string_view utf8);

// A list of texts as Python prints it: ['a', 'b'].
std::string py_list_repr(const std::vector<std::string>& items);

// repr()/str() of a float: shortest round-trip digits, "1.0", "1e-05", "inf", "nan".
std::string py_float_repr(double value);

// The same layout with the shortest digits that read back as the same float32,
// as NumPy prints the value of a float32 scalar.
std::string py_float32_repr(float value);

// A shape as Python prints a tuple of ints: "(3, 256)", "(4,)", "()".
std::string py_shape_repr(const std::vector<long long>& dims);
// A shape as NumPy writes it inside its error messages: "(3,256)", "(4,)".
std::string np_shape_text(const std::vector<long long>& dims);

template <class Dims>
std::vector<long long> shape_dims(const Dims& d) {
    return std::vector<long long>(d.begin(), d.end());
}
template <class T>
std::vector<long long> shape_dims(const T* dims, size_t n) {
    return std::vector<long long>(dims, dims + n);
}

// '%.Nf' % value (glibc rounding of the exact binary value).
std::string py_fixed(double value, int decimals);

// Trims Python's str.strip() whitespace from both ends (UTF-8 text; the
// Unicode blanks that str.isspace() accepts included).
std::string py_strip(std::string_view text);

// str.lower() for ASCII letters.
std::string ascii_lower(std::string_view text);

}  // namespace tv
