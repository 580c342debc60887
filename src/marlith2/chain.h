// LitertChain: the LiteRT models of one identity run as named signatures
// ("enc", "tok14", "step", "dec16", "dec8"), with the identity's canonical
// latent and the latent history made from it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "marlith2/litert.h"
#include "marlith2/tensor.h"

namespace tv::m2 {

class LitertChain {
public:
    // Binds LiteRT (unless `factory` is given), makes one interpreter per path
    // in order, takes each signature from the first model offering it, hands
    // the paths to _release_staged, then requires all five signatures
    // (RuntimeError naming the missing ones). `canon` must hold LC x PLANE values.
    LitertChain(const std::vector<std::string>& tflite_paths, const float* canon, int64_t canon_size, int threads,
                litert::InterpreterFactory factory = {});

    // A new (1, LC, CTX, LH, LW) history: CTX copies of the canonical latent.
    Tensor new_hist() const;
    // Moves time steps 1..CTX-1 of every channel down by one and writes `lat`
    // (LC x PLANE values) into the last step, in place.
    static void shift_hist(Tensor& h, const Tensor& lat);

    Tensor run_enc(const Tensor& tempo);                     // tempo: TEMPO_SAMPLES values
    Tensor run_tok(const Tensor& feats);                     // -> (14, NA, CA)
    Tensor run_step(const Tensor& hist, const Tensor& atok);  // atok: NA x CA values -> (LC, LH, LW)
    // n decoded (3, FH, FW) frames in input order, batched 16/8; frames of one
    // batch are views into that batch's output.
    std::vector<Tensor> run_dec_frames(const Tensor& xs, int64_t n);
    // The same frames copied into one (n, 3, FH, FW) array.
    Tensor run_dec_batch(const Tensor& xs, int64_t n);

    const std::string& hist_key() const { return hist_key_; }
    const std::string& atok_key() const { return atok_key_; }
    const Tensor& canon() const { return canon_; }
    size_t interpreter_count() const { return its_.size(); }

private:
    using Runner = std::shared_ptr<litert::SignatureRunner>;
    Tensor dec_run(int64_t batch, const Tensor& input);

    std::vector<std::unique_ptr<litert::Interpreter>> its_;
    Runner enc_, tok_, step_, dec16_, dec8_;
    std::string hist_key_;
    std::string atok_key_;
    Tensor canon_;
};

}  // namespace tv::m2
