"""Colour correction: the switch, the color.json validator and every refusal,
apply, describe and the colour descriptor."""

import hashlib
import json

import numpy as np
import pytest

from talvorin._marlith2._host_internals import (ColorCorrect, _color_enabled, color_descriptor,
                                                 color_descriptor_json, parse_color_correct)

IDENTITY = [list(range(256))] * 3
DASH = "\u2014"


def lut_json(rows=IDENTITY, **extra):
    return json.dumps({"lut": rows, **extra})


@pytest.mark.parametrize("value, on", [
    (None, True), ("", True), ("1", True), ("on", True), ("true", True), ("0.0", True), ("yes", True),
    ("0", False), ("False", False), (" off ", False), ("NO", False), ("\toff\n", False),
    ("\u2003off\u00a0", False),
])
def test_switch(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("MARLITH2_COLOR_CORRECT", raising=False)
    else:
        monkeypatch.setenv("MARLITH2_COLOR_CORRECT", value)
    assert _color_enabled() is on


# ---- refusals: one or more cases for every row of the table ----

ROW2 = "color.json is present but is not parsable json ("
ROW2_END = f") {DASH} refusing to invent an identity LUT"


@pytest.mark.parametrize("raw, message", [
    # row 1
    (None, "this container carries no color.json"),
    # row 3
    (b"[1, 2]", "color.json is present but is not a json object (got list)"),
    ("null", "color.json is present but is not a json object (got NoneType)"),
    ('"lut"', "color.json is present but is not a json object (got str)"),
    ("7", "color.json is present but is not a json object (got int)"),
    ("-0", "color.json is present but is not a json object (got int)"),
    ("7.0", "color.json is present but is not a json object (got float)"),
    ("1e3", "color.json is present but is not a json object (got float)"),
    ("true", "color.json is present but is not a json object (got bool)"),
    # row 5
    (json.dumps({"lut": list(range(256)) * 3}),
     f"color.json: 'lut' has shape (768,), the contract is (3, 256) {DASH} refusing to apply a mis-shaped table"),
    (json.dumps({"lut": [list(range(255))] * 3}),
     f"color.json: 'lut' has shape (3, 255), the contract is (3, 256) {DASH} refusing to apply a mis-shaped table"),
    (json.dumps({"lut": 5}),
     f"color.json: 'lut' has shape (), the contract is (3, 256) {DASH} refusing to apply a mis-shaped table"),
    (json.dumps({"lut": []}),
     f"color.json: 'lut' has shape (0,), the contract is (3, 256) {DASH} refusing to apply a mis-shaped table"),
    (json.dumps({"lut": [[], [], []]}),
     f"color.json: 'lut' has shape (3, 0), the contract is (3, 256) {DASH} refusing to apply a mis-shaped table"),
    (json.dumps({"lut": [IDENTITY] * 1}),
     f"color.json: 'lut' has shape (1, 3, 256), the contract is (3, 256) {DASH} refusing to apply a mis-shaped table"),
    # row 7
    (json.dumps({"gain": [1, 1, 1, 1], "bias": [0, 0, 0]}),
     "color.json: gain(4,)/bias(3,), the contract is (3,)/(3,)"),
    (json.dumps({"gain": 1, "bias": [[0, 0, 0]]}),
     "color.json: gain()/bias(1, 3), the contract is (3,)/(3,)"),
    # row 8
    (json.dumps({"gain": [1, 1, 1]}),
     "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain'])"),
    ("{}", "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: [])"),
    (json.dumps({"b": 1, "\u00e9": 0, "B": 2, "a": 3, "bias": [0, 0, 0]}),
     "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' "
     "(keys: ['B', 'a', 'b', 'bias', '\u00e9'])"),
])
def test_refusals_with_exact_messages(raw, message):
    cc, why = parse_color_correct(raw, source="bundle!color.json")
    assert cc is None
    assert why == message


@pytest.mark.parametrize("raw, detail", [
    (b"\xff{}", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (b'{"lut": "\xc3("}', "'utf-8' codec can't decode byte 0xc3 in position 9: invalid continuation byte"),
    (b'{"a": 1}\xe2\x82', "'utf-8' codec can't decode bytes in position 8-9: unexpected end of data"),
    (b'{"a": "\xed\xa0\x80"}', "'utf-8' codec can't decode byte 0xed in position 7: invalid continuation byte"),
    (b"\xef\xbb\xbf" + lut_json().encode(), "BOM"),
    ("\ufeff" + lut_json(), "BOM"),
    ("{", ""),
    ("", ""),
    ('{"gain": [1, 1, 1], "bias": [0, 0, 0]} x', ""),
    ("[1, 2,]", ""),
    ('{"a": 1,}', ""),
    ("nan", ""),
    ("[" * 20000 + "]" * 20000, ""),
])
def test_row_2_unparsable(raw, detail):
    cc, why = parse_color_correct(raw)
    assert cc is None
    assert why.startswith(ROW2) and why.endswith(ROW2_END)
    assert detail in why


@pytest.mark.parametrize("raw", ["{", "", "[1, 2,]", '{"a": 1} x', '{"a" 1}', '{"a": "\\q"}', '\n\n  {"a": tru}'])
def test_row_2_names_the_reason_and_position_as_the_json_reader_does(raw):
    try:
        json.loads(raw)
    except json.JSONDecodeError as e:
        expected = str(e)
    _, why = parse_color_correct(raw)
    assert why == f"color.json is present but is not parsable json ({expected}) {DASH} refusing to invent an identity LUT"


def test_non_finite_literals_and_huge_numbers_read_as_the_json_reader_reads_them():
    # NaN, Infinity, -Infinity and numbers beyond float64 are readable JSON.
    text = '{"gain": [NaN, Infinity, 1e400], "bias": [-Infinity, 0, -1e400]}'
    assert json.loads(text)["gain"][2] == float("inf")
    for raw in (text, text.encode()):
        cc, why = parse_color_correct(raw)
        assert why == "per-channel gain/bias from color.json"
        assert np.isnan(cc.gain[0]) and cc.gain[1] == np.inf and cc.gain[2] == np.inf
        assert cc.bias[0] == -np.inf and cc.bias[2] == -np.inf
    _, why = parse_color_correct("NaN")
    assert why == "color.json is present but is not a json object (got float)"
    cc, why = parse_color_correct('{"lut": %s}' % json.dumps([[0] * 255 + [None]] * 3).replace("null", "NaN"))
    assert cc is None and why.startswith("color.json: 'lut' is not a uint8 array (")


@pytest.mark.parametrize("lut, detail", [
    ([[None] * 256] * 3, "not 'NoneType'"),
    ([["abc"] * 256] * 3, "invalid literal for int() with base 10: 'abc'"),
    ([["1.5"] * 256] * 3, "invalid literal for int() with base 10: '1.5'"),
    ([[{}] * 256] * 3, "not 'dict'"),
    ([list(range(256)), list(range(256)), list(range(255)) + [[1]]], "inhomogeneous"),
    ([list(range(256)), list(range(256)), list(range(255))], "inhomogeneous shape after 1 dimensions"),
    ([list(range(1, 257))] * 3, "Python integer 256 out of bounds for uint8"),
    ([[-1] + list(range(255))] * 3, "Python integer -1 out of bounds for uint8"),
    ([[-1.5] + list(range(255))] * 3, "out of bounds for uint8"),
    ([[1e300] + list(range(255))] * 3, ""),
    ("abc", "invalid literal"),
    ({"r": 1}, "not 'dict'"),
])
def test_row_4_lut_does_not_convert(lut, detail):
    cc, why = parse_color_correct(json.dumps({"lut": lut, "gain": [1, 1, 1], "bias": [0, 0, 0]}))
    assert cc is None
    assert why.startswith("color.json: 'lut' is not a uint8 array (") and why.endswith(")")
    assert detail in why


@pytest.mark.parametrize("gain, bias, detail", [
    (["abc", 1, 1], [0, 0, 0], "could not convert string to float: 'abc'"),
    ([1, 1, 1], [{}, 0, 0], "not 'dict'"),
    ([[1], [1, 1], 1], [0, 0, 0], "inhomogeneous"),
    (["0x10", 1, 1], [0, 0, 0], "'0x10'"),
])
def test_row_6_gain_bias_do_not_convert(gain, bias, detail):
    cc, why = parse_color_correct(json.dumps({"gain": gain, "bias": bias}))
    assert cc is None
    assert why.startswith("color.json: 'gain'/'bias' are not float arrays (") and why.endswith(")")
    assert detail in why


@pytest.mark.parametrize("raw", [5, [1, 2], 1.5, memoryview(b"{}")])
def test_raw_of_another_kind_raises_type_error(raw):
    with pytest.raises(TypeError):
        parse_color_correct(raw)


# ---- successful parses ----

def test_lut_form_wins_and_converts_like_numpy():
    rows = [list(range(256)), list(range(256)), list(range(256))]
    rows[0][:6] = [True, False, 1.9, "12", " +7 ", "1_0"]
    rows[1][255] = 255.99
    rows[2][0] = -0.5
    raw = {"lut": rows, "gain": "broken", "bias": None, "other": 1}
    cc, why = parse_color_correct(json.dumps(raw).encode(), source="/b/x.qva!color.json")
    assert why == "per-channel LUT (model->driver) from /b/x.qva!color.json"
    assert cc.kind == "lut" and cc.gain is None and cc.bias is None and cc.source == "/b/x.qva!color.json"
    assert cc.lut.dtype == np.uint8 and cc.lut.shape == (3, 256)
    np.testing.assert_array_equal(cc.lut, np.asarray(rows, dtype=np.uint8))


@pytest.mark.parametrize("kind_of_raw", [bytes, bytearray, str, json.loads])
def test_every_form_of_raw_and_an_empty_source(kind_of_raw):
    text = json.dumps({"gain": [1.5, "0.95", True], "bias": [None, -12.5, " 3 "]})
    raw = kind_of_raw(text.encode()) if kind_of_raw in (bytes, bytearray) else kind_of_raw(text)
    cc, why = parse_color_correct(raw)
    assert why == "per-channel gain/bias from color.json"
    assert cc.kind == "gain_bias" and cc.lut is None and cc.source == ""
    assert cc.gain.dtype == np.float32 and cc.bias.dtype == np.float32
    np.testing.assert_array_equal(cc.gain, np.float32([1.5, 0.95, 1.0]))
    assert np.isnan(cc.bias[0]) and cc.bias[1] == -12.5 and cc.bias[2] == 3.0


def test_a_parsed_object_with_numpy_values_is_used_unchanged():
    cc, _ = parse_color_correct({"lut": np.tile(np.arange(256, dtype=np.int64), (3, 1))})
    np.testing.assert_array_equal(cc.lut, np.tile(np.arange(256), (3, 1)))
    cc, _ = parse_color_correct({"gain": (np.float64(0.1), 1, 2), "bias": [0, 0, 0]})
    assert cc.gain[0] == np.float32(0.1)


def test_a_key_given_twice_counts_with_its_last_value():
    text = '{"gain": [9, 9], "bias": [0, 0, 0], "gain": [1, 2, 3]}'
    cc, _ = parse_color_correct(text)
    np.testing.assert_array_equal(cc.gain, [1, 2, 3])


def test_floats_round_to_float32_from_float64():
    cc, _ = parse_color_correct('{"gain": [0.1, 16777217, 1e39], "bias": ["1e-50", -0.0, -0]}')
    assert cc.gain[0] == np.float32(0.1) and cc.gain[1] == np.float32(16777216.0) and cc.gain[2] == np.inf
    assert cc.bias[0] == 0.0
    assert np.signbit(cc.bias[1]) and not np.signbit(cc.bias[2])


# ---- the object ----

def test_fields_are_fixed():
    cc = ColorCorrect("lut", lut=IDENTITY, source="s")
    with pytest.raises(AttributeError):
        cc.extra = 1
    with pytest.raises(AttributeError):
        cc.kind = "gain_bias"
    with pytest.raises(ValueError):
        cc.lut[0, 0] = 1
    with pytest.raises(TypeError):
        ColorCorrect("lut", IDENTITY)  # lut by name only


def test_operations_on_fields_that_do_not_match_the_kind_raise():
    rgb = np.zeros((2, 2, 3), np.uint8)
    for cc in (ColorCorrect("lut"), ColorCorrect("gain_bias", lut=IDENTITY), ColorCorrect("other", gain=[1, 1, 1])):
        for op in (cc.describe, lambda: cc.apply(rgb), lambda: color_descriptor(cc)):
            with pytest.raises(TypeError):
                op()


def numpy_gain_bias(rgb, gain, bias):
    v = rgb.astype(np.float32) * np.asarray(gain, np.float32)
    v = v + np.asarray(bias, np.float32)
    return np.clip(v, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("gain, bias, value, expected", [
    (1.5, 0, 200, 255),
    (1, -10, 5, 0),
    (1, 0.99, 254, 254),
    (0.5, 0.25, 3, 1),
    (-1, 0, 9, 0),
])
def test_gain_bias_sample_rule(gain, bias, value, expected):
    cc = ColorCorrect("gain_bias", gain=[gain, 1, 1], bias=[bias, 0, 0])
    assert cc.apply(np.array([[value, 7, 8]], np.uint8)).tolist() == [[expected, 7, 8]]


def test_apply_matches_numpy_and_makes_a_new_array():
    rng = np.random.default_rng(4)
    frame = rng.integers(0, 256, (720, 416, 3), dtype=np.uint8)
    keep = frame.copy()
    gb = ColorCorrect("gain_bias", gain=[0.9, 1.1, 1.337], bias=[3.5, -12.25, 0.1])
    out = gb.apply(frame)
    np.testing.assert_array_equal(out, numpy_gain_bias(frame, gb.gain, gb.bias))
    table = rng.integers(0, 256, (3, 256), dtype=np.uint8)
    lut = ColorCorrect("lut", lut=table)
    out = lut.apply(frame)
    np.testing.assert_array_equal(out, np.stack([table[c][frame[..., c]] for c in range(3)], axis=-1))
    ident = ColorCorrect("lut", lut=IDENTITY).apply(frame)
    np.testing.assert_array_equal(ident, frame)
    assert not np.shares_memory(ident, frame) and ident.flags.c_contiguous
    np.testing.assert_array_equal(frame, keep)
    assert lut.apply(frame[::2, ::3]).shape == (360, 139, 3)


def test_describe_lut():
    cc = ColorCorrect("lut", lut=IDENTITY)
    assert cc.describe() == ("per-channel LUT (model->driver), deviation from identity: "
                             "R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0")
    t = np.tile(np.arange(256, dtype=np.int64), (3, 1))
    t[0, :64] += 1          # mean 0.25 is written 0.2
    t[1, 1:193] -= 1        # mean 0.75 is written 0.8
    t[2, 0] = 255           # max 255, mean 255/256
    cc = ColorCorrect("lut", lut=t)
    assert cc.describe().endswith("R max 1 mean 0.2/G max 1 mean 0.8/B max 255 mean 1.0")


@pytest.mark.parametrize("gain, bias, text", [
    ([1, 0.95, 1], [0, -12.5, 3], "per-channel gain=[1.0, 0.95, 1.0] bias=[0.0, -12.5, 3.0]"),
    ([0.1, 1 / 3, 100000], [-0.0, 1e-7, 2.5e20],
     "per-channel gain=[0.1, 0.33333334, 100000.0] bias=[-0.0, 1e-07, 2.5e+20]"),
])
def test_describe_gain_bias(gain, bias, text):
    assert ColorCorrect("gain_bias", gain=gain, bias=bias).describe() == text


def test_descriptor():
    assert color_descriptor(None) is None and color_descriptor_json(None) is None
    table = np.tile(np.arange(256, dtype=np.uint8), (3, 1))
    table[1, 7] = 0
    a = ColorCorrect("lut", lut=table, source="one")
    b = ColorCorrect("lut", lut=table, source="two")
    want = hashlib.sha256(table.tobytes()).hexdigest()
    assert color_descriptor(a) == color_descriptor(b) == {"kind": "lut", "sha256": want}
    assert list(color_descriptor(a)) == ["kind", "sha256"]
    assert color_descriptor_json(a) == '{"kind":"lut","sha256":"%s"}' % want

    gain, bias = np.float32([1.0, 0.95, 1.0]), np.float32([0.0, -12.5, 3.0])
    gb = ColorCorrect("gain_bias", gain=gain, bias=bias)
    assert color_descriptor(gb) == {"kind": "gain_bias",
                                    "sha256": hashlib.sha256(gain.astype("<f4").tobytes() +
                                                             bias.astype("<f4").tobytes()).hexdigest()}
    neg, _ = parse_color_correct('{"gain": [1, 0.95, 1], "bias": [-0.0, -12.5, 3]}')
    pos, _ = parse_color_correct('{"gain": [1, 0.95, 1], "bias": [-0, -12.5, 3]}')
    assert color_descriptor(pos) == color_descriptor(gb)
    assert color_descriptor(neg)["sha256"] != color_descriptor(gb)["sha256"]
