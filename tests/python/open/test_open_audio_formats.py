"""Which files an audio path may be read as: single-file containers decode;
playlists and image sequences, which would read other files, are refused."""

import shutil
import subprocess

import numpy as np
import pytest

import talvorin._open as o
from talvorin._errors import Failed

DECODERS = ["program", "in process"]


@pytest.fixture(params=DECODERS)
def decoder(request, tmp_path, monkeypatch):
    if request.param == "in process":
        empty = tmp_path / "no-ffmpeg"
        empty.mkdir()
        monkeypatch.setenv("PATH", str(empty))
    return request.param


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """Half a second of a 440 Hz tone in several containers, plus files that
    name other files: an ffconcat playlist (once with an audio name), an HLS
    playlist and an image-sequence pattern."""
    d = tmp_path_factory.mktemp("media")
    outputs = [
        ("other.wav", []),
        ("tone.flac", []),
        ("tone.mp3", ["-c:a", "libmp3lame"]),
        ("tone.ogg", ["-c:a", "libvorbis"]),
        ("tone.m4a", ["-c:a", "aac"]),
        ("tone.webm", ["-c:a", "libopus"]),
        ("seg.aac", ["-c:a", "aac"]),
    ]
    cmd = [shutil.which("ffmpeg"), "-nostdin", "-loglevel", "error",
           "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5:sample_rate=44100",
           "-f", "lavfi", "-i", "color=c=red:s=16x16:r=10:d=0.3"]
    for name, codec in outputs:
        cmd += ["-map", "0:a", *codec, str(d / name)]
    cmd += ["-map", "1:v", "-frames:v", "3", str(d / "img%03d.png")]
    subprocess.run(cmd, check=True)
    concat = "ffconcat version 1.0\nfile 'other.wav'\n"
    (d / "list.txt").write_text(concat)
    (d / "x.wav").write_text(concat)
    (d / "list.m3u8").write_text(
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\nseg.aac\n#EXT-X-ENDLIST\n"
    )
    shutil.copy(d / "img001.png", d / "img%03d.png")  # the pattern exists as a file
    return d


@pytest.mark.parametrize("name", ["other.wav", "tone.flac", "tone.mp3", "tone.ogg", "tone.m4a", "tone.webm", "seg.aac"])
def test_single_file_audio_still_decodes(media, decoder, name):
    pcm = o._pcm(str(media / name))
    x = np.frombuffer(pcm, dtype="<i2").astype(np.float64)
    assert 7000 <= len(x) <= 9000  # about 0.5 s at 16 kHz
    spectrum = np.abs(np.fft.rfft(x[:4000]))  # 4 Hz bins
    assert abs(np.argmax(spectrum) * 4 - 440) <= 4


@pytest.mark.parametrize("name", ["list.txt", "x.wav", "list.m3u8", "img%03d.png"])
def test_files_that_name_other_files_are_not_read(media, decoder, name):
    # Each of these demuxes fine when any demuxer is allowed: both playlists
    # would give the audio of the file they name.
    with pytest.raises(Failed) as e:
        o._pcm(str(media / name))
    assert str(e.value) == "could not read that audio"
    assert e.value.__cause__ is None
    # Refused when the file is opened, not later for want of an audio stream.
    detail = str(e.value.detail)
    if decoder == "program":
        assert "not on whitelist" in detail
    else:
        assert detail.startswith(f"{media / name}: could not open the file")
