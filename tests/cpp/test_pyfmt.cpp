/*
 * Checks that the Python-style formatters produce Python's own text: string repr quoting and
 * escapes, float repr, list repr and fixed-point rounding.
 */
#include <gtest/gtest.h>

#include "common/pyfmt.h"

TEST(PyFormat, ReprChoosesQuotesAndEscapes) {
    struct Case { const char* in; const char* out; };
    // Double quotes are used only when the text has a single quote and no double one, and UTF-8
    // bytes pass through unescaped.
    const Case cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\n", "'tab\\tnl\\n'"},
        {"\x01", "'\\x01'"},
        {"caf\xc3\xa9 \xe2\x80\x94", "'caf\xc3\xa9 \xe2\x80\x94'"},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::py_repr(c.in), c.out) << c.in;
}

TEST(PyFormat, FloatReprMatchesPython) {
    struct Case { double in; const char* out; };
    // 1e16 and 1e-05 switch to exponent form, while 0.0001 stays positional.
    const Case cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"}, {-2.5, "-2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {57.29577951308232, "57.29577951308232"}, {1.5e300, "1.5e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(tv::py_float_repr(c.in), c.out);
}

TEST(PyFormat, ListRepr) {
    EXPECT_EQ(tv::py_list_repr({"dec16", "dec8"}), "['dec16', 'dec8']");
    EXPECT_EQ(tv::py_list_repr({}), "[]");
}

TEST(PyFormat, FixedRoundsTheBinaryValue) {
    // 0.25 and 0.75 are exact binary ties, so each rounds to the even digit.
    EXPECT_EQ(tv::py_fixed(0.25, 1), "0.2");
    EXPECT_EQ(tv::py_fixed(0.75, 1), "0.8");
}
