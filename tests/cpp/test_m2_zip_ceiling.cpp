#include <gtest/gtest.h>

#include <cstdint>

#include "marlith2/bundle.h"

using tv::m2::zip_method_limit;
using tv::m2::zip_most_made;

// Stored entries and methods without a known ceiling are never judged by
// their proportion: the most they can make is unbounded.
TEST(ZipCeiling, StoredAndUnknownMethodsHaveNone) {
    for (uint16_t method : {0, 1, 6, 10, 97, 98, 99, 65535}) {
        EXPECT_FALSE(zip_method_limit(method)) << method;
        EXPECT_EQ(zip_most_made(method, 0), UINT64_MAX) << method;
        EXPECT_EQ(zip_most_made(method, 1000), UINT64_MAX) << method;
    }
}

// A compressed size whose ceiling passes 64 bits has none: it never wraps
// round to a small bound that would refuse the entry.
TEST(ZipCeiling, SaturatesInsteadOfWrapping) {
    for (uint16_t method : {8, 9, 12, 14, 93, 95}) {
        auto limit = zip_method_limit(method);
        ASSERT_TRUE(limit);
        const uint64_t last = (UINT64_MAX - limit->slack) / limit->per_byte;
        EXPECT_EQ(zip_most_made(method, last), last * limit->per_byte + limit->slack) << method;
        EXPECT_LE(zip_most_made(method, last), UINT64_MAX);
        EXPECT_EQ(zip_most_made(method, last + 1), UINT64_MAX) << method;
        EXPECT_EQ(zip_most_made(method, UINT64_MAX), UINT64_MAX) << method;
    }
}
