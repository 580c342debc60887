"""Retr: bank-frame retrieval with hysteresis."""

from types import SimpleNamespace

import numpy as np
import pytest

import o2u_kit as kit
import o2u_ref as ref
import talvorin._o2u.host as host


@pytest.fixture(scope="module")
def identities(tmp_path_factory):
    d = tmp_path_factory.mktemp("retr")
    with_proj = host.Identity(kit.make_identity(d / "p.npz"), None)
    plain = host.Identity(kit.make_identity(d / "n.npz", members={
        "bank_proj": np.zeros((0,)), "bank_mu": np.zeros((0,)), "bank_sd": 1.0 + np.arange(kit.KEY_D) / 10}), None)
    return {"proj": with_proj, "plain": plain}


def bank(keys, sd=None):
    keys = np.asarray(keys, np.float64)
    return SimpleNamespace(bank_key=keys, bank_proj=None, bank_mu=None,
                           bank_sd=np.ones(keys.shape[1]) if sd is None else np.asarray(sd, np.float64))


@pytest.mark.parametrize("kind", ["proj", "plain"])
def test_matches_reference_across_calls(identities, kind):
    idn = identities[kind]
    mine, theirs = host.Retr(idn), ref.Retr(idn)
    if kind == "proj":
        assert np.array_equal(mine.Kb, (idn.bank_key - idn.bank_mu) @ idn.bank_proj)
        assert mine.proj is idn.bank_proj and mine.mu is idn.bank_mu
    else:
        assert mine.Kb is idn.bank_key and mine.proj is None and mine.mu is None
    assert mine.sd is idn.bank_sd and mine.hyst == 0.85 and mine.prev is None
    rng = np.random.default_rng(4)
    base = idn.bank_key[rng.integers(0, kit.K_BANK, 300)]
    for lo, hi in ((0, 1), (1, 1), (1, 120), (120, 300)):
        keys = base[lo:hi] + rng.standard_normal((hi - lo, kit.KEY_D)) * 0.4
        got, want = mine(keys.tolist()), theirs(keys)
        assert got.dtype == np.int64 and np.array_equal(got, want)
        assert mine.prev == theirs.prev


def test_hysteresis_example_and_ties():
    # Bank frames on a line: distances from key x are |x - k|.
    r = host.Retr(bank([[0.0], [1.0], [3.0]]))
    assert r([[0.5]]).tolist() == [0]  # equally near: the lowest index
    s = host.Retr(bank([[0.0], [2.17]]))
    s.prev = 1
    assert s([[1.0]]).tolist() == [1]  # nearest 1.0, previous 1.17: kept
    t = host.Retr(bank([[0.0], [2.18]]))
    t.prev = 1
    assert t([[1.0]]).tolist() == [0]  # previous 1.18: the nearest wins
    u = host.Retr(bank([[0.0], [2.0]]), hyst=1.0)
    u.prev = 1
    assert u([[1.0], [0.0], [2.0]]).tolist() == [1, 0, 1]


def test_scale_applies_in_key_space():
    r = host.Retr(bank([[0.0, 0.0], [1.0, 0.0], [0.0, 3.0]], sd=[1.0, 10.0]))
    assert r([[0.0, 1.5]]).tolist() == [0]
    assert r([[0.0, 2.8]]).tolist() == [2]  # scaled: 0.28 away from frame 0, 0.02 from frame 2


def test_empty_call_and_bad_keys(identities):
    r = host.Retr(identities["proj"])
    r(identities["proj"].bank_key[:1])
    prev = r.prev
    out = r(np.zeros((0, kit.KEY_D)))
    assert out.dtype == np.int64 and out.shape == (0,) and r.prev == prev
    with pytest.raises(ValueError):
        r(np.zeros((2, kit.KEY_D + 1)))
    assert r([]).shape == (0,) and r.prev == prev
    with pytest.raises(TypeError):  # a projection without a centre
        host.Retr(SimpleNamespace(bank_key=np.zeros((3, 2)), bank_proj=np.eye(2), bank_mu=None, bank_sd=np.ones(2)))
