"""The package's command-line module (a small stand-in): only the MP4 writer
behind `Avatar.render(audio, out_mp4)`."""

import os
import shutil
import subprocess
import sys
import tempfile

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


def _write(avatar, audio, path):
    """Renders `audio` with `avatar` into the MP4 at `path`; returns the frame count.

    The video is H.264 (yuv420p); the speech is added when `audio` is the path
    of an audio file. The file appears only once it is complete. A path that
    cannot be written, a missing ffmpeg program or a failure of ffmpeg raise
    `Failed` before anything is left behind.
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
    tmp = os.path.join(out_dir, f".{name}.tmp.{os.getpid()}.mp4")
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
                         "-f", "mp4", _file_url(tmp)]
                try:
                    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
                except FileNotFoundError as e:
                    raise Failed(_NO_FFMPEG, repr(e)) from None
            elif image.shape[:2] != shape:
                raise ValueError(f"frame {count} is {image.shape[:2]}, not {shape}")
            try:
                proc.stdin.write(image.tobytes())
            except BrokenPipeError:
                cut = True  # ffmpeg gave up; its report follows
                break
            count += 1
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
