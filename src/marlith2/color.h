// Per-channel colour correction of a bundle ("color.json"): a lookup table
// per channel (model->driver) or a gain and a bias per channel, its
// validator, its log description and the colour descriptor of the READY line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "marlith2/json.h"

namespace tv::m2 {

// Built once at start-up and never changed afterwards; the RGB workers read
// one instance concurrently. Every operation compares `kind` with "lut" alone
// and treats any other kind as the gain/bias form; an operation on an object
// whose fields do not match its kind raises TypeError.
struct ColorCorrect {
    using Lut = std::array<uint8_t, 3 * 256>;  // row c (channel c) at [256 * c, 256 * c + 255]
    using Triple = std::array<float, 3>;

    std::string kind;
    std::optional<Lut> lut;
    std::optional<Triple> gain;
    std::optional<Triple> bias;
    std::string source;

    bool is_lut() const { return kind == "lut"; }

    // Corrects `pixels` RGB pixels (3 bytes each) from `rgb` into `out`; `out`
    // may be `rgb` itself (each output byte depends only on the input byte at
    // the same place).
    void apply(const uint8_t* rgb, uint8_t* out, std::size_t pixels) const;

    // The correction as one table per channel: `lut` itself, or each
    // channel's 256 gain/bias results (apply is this table, value by value).
    void channel_tables(Lut& out) const;

    // One line for the log.
    std::string describe() const;

    // The table (kind "lut") or the gains and biases, raising TypeError when
    // the object does not carry them.
    const Lut& table() const;
    const Triple& gains() const;
    const Triple& biases() const;
};

// One gain/bias sample: float32(v) * gain + bias in float32 with separate
// roundings, clipped to [0, 255] and truncated; NaN gives 0.
uint8_t gain_bias_byte(uint8_t v, float gain, float bias);

// The colour descriptor: the kind and the SHA-256 of the table bytes.
struct ColorDescriptor {
    std::string kind;
    std::string sha256;
    // {"kind": ..., "sha256": ...}, keys in this order.
    tv::m2::Json to_json() const;
};

// None for no correction.
std::optional<ColorDescriptor> color_descriptor(const ColorCorrect* cc);

// Whether MARLITH2_COLOR_CORRECT leaves the correction switched on.
bool _color_enabled();

// The result of parse_color_correct: a correction or none, and a message that
// is never empty (the success message or the reason for the refusal).
struct ColorParse {
    std::shared_ptr<ColorCorrect> cc;
    std::string message;
};

// The member's bytes (none when the bundle has no such member): decoded as
// strict UTF-8 (a BOM makes the text unparsable), parsed as JSON, validated.
ColorParse parse_color_correct(const std::optional<std::string>& raw, std::string_view source = {});
// JSON text.
ColorParse parse_color_correct_text(std::string_view text, std::string_view source = {});
// An already parsed JSON value, used unchanged.
ColorParse parse_color_correct_json(const tv::m2::Json& value, std::string_view source = {});
// The refusal of a member of `length` bytes, longer than the `limit` bytes
// that are read as JSON text.
ColorParse color_json_too_long(uint64_t length, uint64_t limit);

}  // namespace tv::m2
