"""Integer fields of host.json and y3fit.json: what int() takes and fits 64 bits
loads as before; a value beyond 64 bits is refused with ValueError naming the
key and the stored value; what int() refuses fails with int()'s own error."""

import pytest

import o2u_kit as kit
import talvorin._o2u.host as host

pytest.importorskip("onnxruntime")

BEYOND = [2**64, 1e300, -(2**63) - 1]


def refused(e, key, value):
    text = str(e.value)
    assert key in text and repr(value) in text, text


@pytest.mark.parametrize("value", BEYOND)
@pytest.mark.parametrize("key", ["R", "st_n", "det_F", "det_window", "det_flow_D"])
def test_pack_host_field_beyond_64_bits(tmp_path, key, value):
    root = kit.make_pack(tmp_path, host={"trunk_crop_r": -1, key: value})
    with pytest.raises(ValueError) as e:
        host.Pack(root)
    refused(e, key, value)


@pytest.mark.parametrize("value", BEYOND)
def test_refract_beyond_64_bits(tmp_path, value):
    with pytest.raises(ValueError) as e:
        host.Y3Params(kit.y3fit(REFRACT=value))
    refused(e, "REFRACT", value)
    with pytest.raises(ValueError) as e:
        host.Pack(kit.make_pack(tmp_path, y3={"REFRACT": value}))
    refused(e, "REFRACT", value)


def test_integer_fields_that_load_today_still_load(tmp_path):
    pk = host.Pack(kit.make_pack(tmp_path, host={"trunk_crop_r": -1, "R": 2**63 - 1, "det_F": 69.0,
                                                 "det_window": "3", "st_n": 2.9, "det_flow_D": True},
                                 y3={"REFRACT": -(2**63)}))
    assert (pk.R, pk.F, pk.W_TOK, len(pk.stw), pk.flow_D, pk.y3.REF) == (2**63 - 1, 69, 3, 2, 1, -(2**63))
    for stored, ref in ((12.9, 12), ("7", 7), (-3.5, -3), (False, 0)):
        assert host.Y3Params(kit.y3fit(REFRACT=stored)).REF == ref


@pytest.mark.parametrize("value, exc", [(float("inf"), OverflowError), (float("nan"), ValueError), (None, TypeError),
                                        ("1e3", ValueError), ([8], TypeError)])
def test_refract_without_an_integer_conversion_keeps_its_error(value, exc):
    with pytest.raises(exc) as e:
        host.Y3Params(kit.y3fit(REFRACT=value))
    assert "REFRACT" not in str(e.value)
