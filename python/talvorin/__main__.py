"""The package's command line, `python -m talvorin render AVATAR AUDIO`, and
the MP4 writer behind it and behind `Avatar.render(audio, out_mp4)`."""

import argparse
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

_NO_FFMPEG = "the ffmpeg program is not installed; install it to write MP4s"


def _encoder(program="ffmpeg"):
    """H.264 where the installed ffmpeg has it, MPEG-4 part 2 otherwise."""
    try:
        listed = subprocess.run(
            [program, "-hide_banner", "-encoders"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            check=False,
        ).stdout.decode("utf-8", "replace")
    except OSError:
        listed = ""
    return "libx264" if " libx264 " in listed else "mpeg4"


def _file_url(path):
    return "file:" + os.path.abspath(path)


def _new_file(directory, prefix, suffix, path):
    """A new empty file of an unguessable name in `directory`, made by this
    call alone: no file or link that was already there is followed."""
    from talvorin._errors import Failed

    while True:
        candidate = os.path.join(directory, prefix + secrets.token_hex(8) + suffix)
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return candidate
        except FileExistsError:
            continue
        except OSError as e:
            raise Failed(f"cannot write {path}", repr(e)) from None


def _start(args, errors):
    """Starts ffmpeg. When an interrupt cuts the start short after the child
    began, the child is ended too, so that nothing writes on behind us."""
    proc = subprocess.Popen.__new__(subprocess.Popen)
    try:
        proc.__init__(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
    except BaseException:
        if getattr(proc, "pid", None) is not None:
            proc.kill()
            proc.wait()
        raise
    return proc


def _write(avatar, audio, path, *, progress=None):
    """Renders `audio` with `avatar` into the MP4 at `path`; returns the frame count.

    The video is H.264 (yuv420p); the speech is added when `audio` is the path
    of an audio file. The file appears only once it is complete. A path that
    cannot be written, a missing ffmpeg program or a failure of ffmpeg raise
    `Failed` before anything is left behind. `progress`, when given, is called
    with the number of frames written after each frame.
    """
    import numpy as np

    from talvorin._errors import Failed

    out_dir, name = os.path.split(os.path.abspath(path))
    if os.path.isdir(path):
        raise Failed(f"cannot write {path}: is a directory")
    if not os.path.isdir(out_dir):
        raise Failed(f"cannot write {path}: no such directory")
    program = shutil.which("ffmpeg")
    if program is None:
        raise Failed(_NO_FFMPEG)
    fps = getattr(avatar._engine, "frames_per_second", None) or 25
    frames = avatar.render(audio)
    tmp = None
    proc = None
    errors = tempfile.TemporaryFile()
    count = 0
    cut = False  # ffmpeg stopped taking frames
    try:
        for frame in frames:
            image = np.ascontiguousarray(np.asarray(frame, dtype=np.uint8))
            if image.ndim != 3 or image.shape[2] != 3:
                raise ValueError(f"frames must be H x W x 3 images; got shape {image.shape}")
            if proc is None:
                h, w = image.shape[:2]
                shape = (h, w)
                args = [program, "-nostdin", "-loglevel", "error", "-y",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", str(fps), "-i", "pipe:0"]
                has_audio = isinstance(audio, (str, os.PathLike))
                if has_audio:
                    args += ["-protocol_whitelist", "file", "-i", _file_url(os.fsdecode(audio))]
                args += ["-map", "0:v:0"]
                if has_audio:
                    args += ["-map", "1:a:0?", "-c:a", "aac"]
                args += ["-c:v", _encoder(program), "-pix_fmt", "yuv420p",
                         "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-movflags", "+faststart",
                         "-f", "mp4"]
                tmp = _new_file(out_dir, f".{name}.tmp.", ".mp4", path)
                args.append(_file_url(tmp))
                try:
                    proc = _start(args, errors)
                except FileNotFoundError as e:
                    raise Failed(_NO_FFMPEG, repr(e)) from None
            elif image.shape[:2] != shape:
                raise ValueError(f"frame {count} is {image.shape[:2]}, not {shape}")
            try:
                proc.stdin.write(image.data)  # the contiguous pixels, without a copy
            except BrokenPipeError:
                cut = True  # ffmpeg gave up; its report follows
                break
            count += 1
            if progress is not None:
                progress(count)
        if proc is None:
            raise Failed("no frames came out of that render — check that the audio has speech in it, then try again")
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        if proc.wait() != 0 or cut:
            errors.seek(0)
            raise Failed(f"ffmpeg could not write {path}", errors.read().decode("utf-8", "replace")[-2000:])
        try:
            os.replace(tmp, path)
        except IsADirectoryError:
            raise Failed(f"cannot write {path}: is a directory") from None
        except OSError as e:
            raise Failed(f"cannot write {path}", repr(e)) from None
        tmp = None
        return count
    finally:
        frames.close()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        errors.close()
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass


# ------------------------------------------------------------------ the command line

_DESCRIPTION = """\
Render a speaking avatar from speech audio on this machine.

  python -m talvorin render AVATAR AUDIO [-o OUT.mp4]

AVATAR is the path of an avatar file or directory on this machine; AUDIO is
an audio file in any format FFmpeg reads. The video, with the speech, is
written as an H.264 MP4.

Avatars held by the rendering service (a code of ten capitals and digits,
such as A1B2C3D4E5) are not rendered by this package: download the avatar,
then render its file or directory with the same command."""

_RENDER_DESCRIPTION = """\
Render AUDIO with the avatar at AVATAR and write the MP4 (by default AUDIO's
name with .mp4, in the current directory). While it renders, the progress
(frames done of the expected count, and the real-time factor: render time
over audio time) is shown on standard error when that is a terminal; at the
end the output path and the number of frames are printed.

Exit status: 0 done; 1 the avatar or the audio could not be used, or the
render failed (one line on standard error); 2 a wrong command line; 130
stopped with Ctrl-C. An avatar held by the rendering service exits with 1:
download it, then render its file or directory with the same command."""


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m talvorin",
        description=_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    render = commands.add_parser(
        "render",
        help="render AUDIO with the avatar at AVATAR into an MP4",
        description=_RENDER_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    render.add_argument("avatar", metavar="AVATAR", help="path of an avatar file or directory on this machine")
    render.add_argument("audio", metavar="AUDIO", help="the speech: an audio file in any format FFmpeg reads")
    render.add_argument(
        "-o", "--output", metavar="OUT.mp4", help="the MP4 to write (default: AUDIO's name with .mp4, here)"
    )
    render.set_defaults(parser=render)
    return parser


def _say(message):
    """One line on standard error."""
    text = " ".join(str(message).splitlines())
    print(f"talvorin: {text}", file=sys.stderr, flush=True)


def _service_code(avatar):
    """Whether `avatar` is the code of an avatar held by the rendering service
    (nothing by that name on this machine)."""
    from talvorin import _open

    return not os.path.exists(avatar) and _open._CODE.match(avatar) is not None


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class _Progress:
    """Frames done of the expected count and the real-time factor, redrawn on
    one line of standard error (a terminal) at most ten times a second."""

    def __init__(self, fps, expected):
        self._fps = fps
        self._expected = expected
        self._start = time.perf_counter()
        self._shown = 0.0
        self._done = 0

    def __call__(self, done):
        self._done = done
        now = time.perf_counter()
        if now - self._shown >= 0.1:
            self._shown = now
            self._draw(done, now)

    def _draw(self, done, now):
        line = f"rendering: {done}"
        if self._expected:
            line += f" of {max(done, self._expected)}"
        line += " frames"
        if self._fps:
            line += f", real-time factor {(now - self._start) / (done / self._fps):.2f}"
        sys.stderr.write("\r" + line + "\033[K")
        sys.stderr.flush()

    def end(self):
        """The last count, and the end of the line."""
        if self._done:
            self._draw(self._done, time.perf_counter())
            sys.stderr.write("\n")
            sys.stderr.flush()


def _expected_frames(avatar, audio):
    """The frames the audio file should give, or None when that is not known."""
    from talvorin import _open

    fps = getattr(avatar._engine, "frames_per_second", None)
    if not fps:
        return None
    try:
        return _open._expected_frames(_open._pcm(audio), fps)
    except Exception:
        return None  # the render itself reports what is wrong with the audio


def _render(args):
    import talvorin

    try:
        import talvorin._open  # noqa: F401  (reads its setting as it loads)
    except ValueError as e:
        text = str(e)
        _say(text if "TALVORIN_RENDER_QUIET" in text else f"TALVORIN_RENDER_QUIET must be a number of seconds ({text})")
        return 1
    if _service_code(args.avatar):
        _say(
            f"{args.avatar} names an avatar held by the rendering service, and this package does not render "
            "avatars held by the service; download the avatar, then render its file or directory with the "
            f"same command: python -m talvorin render <avatar file or directory> {args.audio}"
        )
        return 1
    out = args.output
    if out is None:
        stem, _ = os.path.splitext(os.path.basename(os.path.normpath(args.audio)))
        out = (stem or "out") + ".mp4"
    if _same_file(out, args.audio):
        args.parser.error(f"the output {out} is the audio file itself; choose another with -o")

    progress = None
    try:
        with talvorin.open(args.avatar) as avatar:
            if sys.stderr.isatty():
                fps = getattr(avatar._engine, "frames_per_second", None)
                progress = _Progress(fps, _expected_frames(avatar, args.audio))
            try:
                count = _write(avatar, args.audio, out, progress=progress)
            finally:
                if progress is not None:
                    progress.end()
    except (talvorin.AvatarError, OSError) as e:
        _say(e)
        return 1
    print(f"wrote {out} ({count} frames)")
    return 0


def main(argv=None):
    """Runs the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return _render(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
