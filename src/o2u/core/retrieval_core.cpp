/*
 * For each row, picks the bank index of least distance but keeps the previous pick when its
 * distance is at most the best divided by hyst; each pick becomes prev for the next row.
 */
#include "o2u/core/retrieval_core.h"

#include "o2u/core/np_rules.h"

namespace tv::o2u {

std::optional<int64_t> choose_bank_frames(std::span<const double> D, int64_t K, double hyst,
                                          std::optional<int64_t> prev, std::span<int64_t> out) {
    if (out.empty()) return prev;
    if (K == 0) value_error("attempt to get argmin of an empty sequence");
    for (size_t t = 0; t < out.size(); ++t) {
        const std::span<const double> row = D.subspan(t * static_cast<size_t>(K), static_cast<size_t>(K));
        int64_t b = np_argmin(row);
        if (prev) {
            const int64_t p = np_index(*prev, K, 1);
            // E.g. hyst 0.8, best 4.0, previous 5.0: 5.0 <= 5.0 keeps the previous.
            if (row[p] <= row[b] / hyst) b = p;
        }
        out[t] = b;
        prev = b;
    }
    return prev;
}

}  // namespace tv::o2u
