"""The package's command-line module (a small stand-in): only the MP4 writer
behind `Avatar.render(audio, out_mp4)`."""

import os
import subprocess
import sys
import tempfile


def _encoder():
    """H.264 where the installed ffmpeg has it, MPEG-4 part 2 otherwise."""
    try:
        listed = subprocess.run(
            ["ffmpeg", "-hide_banner", "-encoders"],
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
    of an audio file. The file appears only once it is complete.
    """
    import numpy as np

    fps = getattr(avatar._engine, "frames_per_second", None) or 25
    frames = avatar.render(audio)
    out_dir, name = os.path.split(os.path.abspath(path))
    tmp = os.path.join(out_dir, f".{name}.tmp.{os.getpid()}.mp4")
    proc = None
    errors = tempfile.TemporaryFile()
    count = 0
    try:
        for frame in frames:
            image = np.ascontiguousarray(np.asarray(frame, dtype=np.uint8))
            if image.ndim != 3 or image.shape[2] != 3:
                raise ValueError(f"frames must be H x W x 3 images; got shape {image.shape}")
            if proc is None:
                h, w = image.shape[:2]
                shape = (h, w)
                args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", str(fps), "-i", "pipe:0"]
                has_audio = isinstance(audio, (str, os.PathLike))
                if has_audio:
                    args += ["-protocol_whitelist", "file", "-i", _file_url(os.fsdecode(audio))]
                args += ["-map", "0:v:0"]
                if has_audio:
                    args += ["-map", "1:a:0?", "-c:a", "aac"]
                args += ["-c:v", _encoder(), "-pix_fmt", "yuv420p",
                         "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-movflags", "+faststart",
                         "-f", "mp4", _file_url(tmp)]
                proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
            elif image.shape[:2] != shape:
                raise ValueError(f"frame {count} is {image.shape[:2]}, not {shape}")
            proc.stdin.write(image.tobytes())
            count += 1
        if proc is None:
            raise ValueError("the render produced no frames")
        proc.stdin.close()
        if proc.wait() != 0:
            errors.seek(0)
            raise RuntimeError("ffmpeg could not write the MP4: " + errors.read().decode("utf-8", "replace")[:300])
        os.replace(tmp, path)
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
