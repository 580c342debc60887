"""Writes the seed corpus of the fuzz harnesses under tests/fuzz/corpus/:
a few well-formed inputs of each kind and the reproducers of faults that were
mended (deeply nested JSON, zip entries that inflate far past what they
declare or claim gigabytes). The files are committed; run this again only to
change them:

  .venv/bin/python tools/fuzz_corpus.py
"""

from __future__ import annotations

import bz2
import json
import struct
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from qva import RawZipEntry, deflate_zeros, qva_bytes, raw_zip_bytes, zip_bytes  # noqa: E402

ROOT = Path(__file__).resolve().parents[1] / "tests" / "fuzz" / "corpus"
CANON = bytes(299520)
IDENTITY_LUT = {"lut": [list(range(256))] * 3}


def deep(n: int, opener: str = "[") -> str:
    closer = {"[": "]", "{": "}"}[opener]
    return opener * n + closer * n


def deep_manifest(key: str, n: int) -> str:
    return '{"' + key + '": ' + deep(n) + "}"


def bzip2_zeros(n_mib: int) -> bytes:
    """A bzip2 stream of n_mib MiB of blanks (a few hundred bytes)."""
    c = bz2.BZ2Compressor(9)
    chunk = b" " * (1 << 20)
    out = b"".join(c.compress(chunk) for _ in range(n_mib))
    return out + c.flush()


def bundle_reader() -> dict[str, bytes]:
    gib = bzip2_zeros(1024)
    honest = RawZipEntry("color.json", gib, 12, 1 << 30, 0)  # the checksum is never reached
    short = b" " * 100
    return {
        "plain.zip": zip_bytes({"canon.bin": CANON, "color.json": json.dumps(IDENTITY_LUT).encode(),
                                "manifest.json": b'{"dependencies": []}', "combined_litert.tflite": b"model"}),
        "plain.qva": qva_bytes({"canon.bin": CANON[:64], "models/color.json": b'{"gain": [1, 1, 1], "bias": [0, 0, 0]}',
                                "manifest.json": b"{}"}),
        "deep_manifest.zip": zip_bytes({"manifest.json": deep_manifest("dependencies", 100000).encode()}),
        "deep_color.zip": zip_bytes({"color.json": deep(9999).encode()}),
        # color.json claiming 1 GiB (honestly): refused unread.
        "bzip2_color.zip": raw_zip_bytes([honest]),
        # color.json declaring 100 bytes whose stream inflates to 1 GiB.
        "bzip2_color_lying.zip": raw_zip_bytes([RawZipEntry("color.json", gib, 12, 100, zlib.crc32(short))]),
        # canon.bin declaring 100 bytes whose deflate stream runs on for 8 MiB.
        "long_entry.zip": raw_zip_bytes([RawZipEntry("canon.bin", deflate_zeros(8), 8, 100, zlib.crc32(bytes(100)))]),
        # Right length, wrong checksum.
        "bad_crc.zip": raw_zip_bytes([RawZipEntry("color.json", b"{}", 0, 2, 12345)]),
    }


def color_reader() -> dict[str, bytes]:
    return {
        "lut.json": json.dumps(IDENTITY_LUT).encode(),
        "gain_bias.json": b'{"gain": [1.5, "1", true], "bias": [0, -0.0, NaN]}',
        "manifest.json": json.dumps({"members_sha256": {"combined_litert_q8gd.tflite": "ab", "combined_litert.tflite": "cd"},
                                     "litert_q8gd": {"sha256": "ab", "base_member": "combined_litert.tflite",
                                                     "base_sha256": "cd", "gate": {"runtime": "1.0.0"}}}).encode(),
        "deep_color.json": deep(9999).encode(),
        "deep_manifest_q8gd.json": deep_manifest("litert_q8gd", 20000).encode(),
        "deep_manifest_objects.json": ('{"members_sha256": ' + '{"a": ' * 5000 + "0" + "}" * 5000 + "}").encode(),
    }


def protocol_loop() -> dict[str, bytes]:
    step = lambda n: struct.pack("<I", n) + struct.pack(f"<{n}f", *([0.25] * n))  # noqa: E731
    flush, reset = struct.pack("<I", 0xFFFFFFFF), struct.pack("<I", 0xFFFFFFFE)
    return {
        "empty": b"",
        "step_flush": step(800) + flush + flush,
        "reset_flush": step(3) + reset + flush,
        "zero_step": step(0) + flush,
        "cut_step": struct.pack("<I", 100) + b"\0" * 17,
        "largest_step_word": struct.pack("<I", 1 << 24),
        "desync": struct.pack("<I", (1 << 24) + 1),
    }


def main():
    for name, files in (("bundle_reader", bundle_reader()), ("color_reader", color_reader()),
                        ("protocol_loop", protocol_loop())):
        d = ROOT / name
        d.mkdir(parents=True, exist_ok=True)
        for f, data in files.items():
            (d / f).write_bytes(data)
            print(f"{d / f}: {len(data)} bytes")


if __name__ == "__main__":
    main()
