"""The package root: its public names, its version and its type information."""

import os
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import talvorin

REPO = Path(__file__).resolve().parents[3]
SITE = Path(talvorin.__file__).resolve().parents[1]
PUBLIC = ["open", "Avatar", "RenderStats", "Live", "LiveFrame", "LiveEnd", "AvatarError", "InvalidAvatar", "NotSupported",
          "Failed", "__version__"]


def _python(code, **env):
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env={**os.environ, "PYTHONPATH": str(SITE), **env}, capture_output=True, text=True, timeout=60,
    )
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_public_names_are_listed_and_loaded_on_first_use():
    out = _python(
        """
        import sys
        import talvorin
        print(sorted(m for m in sys.modules if m.startswith("talvorin") or m == "numpy"))
        names = talvorin.__all__
        print(all(n in dir(talvorin) for n in names))
        import talvorin._errors as errors, talvorin._open as o
        print(talvorin.open is o.open, talvorin.Avatar is o.Avatar, talvorin.RenderStats is o.RenderStats)
        print(all(getattr(talvorin, n) is getattr(errors, n) for n in ["AvatarError", "InvalidAvatar", "NotSupported", "Failed"]))
        ns = {}
        exec("from talvorin import *", ns)
        print(sorted(n for n in ns if n != "__builtins__"))
        """
    )
    loaded, listed, from_open, from_errors, star = out.splitlines()
    assert loaded == "['talvorin']"  # nothing heavy before a name is used
    assert listed == from_errors == "True"
    assert from_open == "True True True"
    assert star == str(sorted(PUBLIC))
    assert sorted(talvorin.__all__) == sorted(PUBLIC)
    import pydoc

    assert "open(source) -> Avatar" in pydoc.render_doc(talvorin)


def test_unknown_name_is_an_attribute_error():
    try:
        talvorin.nothing_here
    except AttributeError as e:
        assert str(e) == "module 'talvorin' has no attribute 'nothing_here'"
    else:
        raise AssertionError("no AttributeError")


def test_version_is_the_one_of_pyproject():
    with open(REPO / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert talvorin.__version__ == version


def test_type_checker_sees_the_public_api(tmp_path):
    package = SITE / "talvorin"
    for name in ["py.typed", "__init__.pyi", "_open.pyi", "_errors.pyi"]:
        assert (package / name).is_file(), name
    good = tmp_path / "good.py"
    good.write_text(
        textwrap.dedent(
            """
            import os
            from pathlib import Path

            import numpy as np
            import numpy.typing as npt

            import talvorin
            from talvorin import AvatarError, Failed, InvalidAvatar, NotSupported, RenderStats


            def count_frames(path: str | os.PathLike[str], audio: npt.NDArray[np.float32]) -> int:
                count = 0
                with talvorin.open(path) as avatar:
                    for frame in avatar.render(audio):
                        height, width, _ = frame.shape
                        count += 1
                    for _ in avatar.render([b"\\x00\\x00", Path("speech.wav"), np.zeros(4, np.int16)]):
                        pass
                    stats: RenderStats | None = avatar.render_stats
                    if stats is not None:
                        print(stats.frames, stats.render_seconds, stats.render_fps)
                return count


            def to_mp4(avatar: talvorin.Avatar) -> int:
                return avatar.render("speech.wav", out_mp4=Path("speech.mp4"))


            def explain(e: AvatarError) -> str:
                if isinstance(e, (InvalidAvatar, NotSupported, Failed)):
                    return f"{e}: {e.detail!r}"
                return str(e)


            version: str = talvorin.__version__
            """
        )
    )
    bad = tmp_path / "bad.py"
    bad.write_text(
        textwrap.dedent(
            """
            import talvorin

            avatar = talvorin.open(5)
            name: str = avatar.render("speech.wav", out_mp4="speech.mp4")
            count: int = avatar.render("speech.wav")
            avatar.render(3.5)
            """
        )
    )
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         str(good), str(bad)],
        env={**os.environ, "PYTHONPATH": str(SITE)}, cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if e.startswith(str(good))], run.stdout
    # The types are really seen: each misuse is reported, on its own line.
    assert sorted(int(e.split(":")[1]) for e in errors) == [4, 5, 6, 7], run.stdout
