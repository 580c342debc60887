"""The MP4 writer behind `Avatar.render(audio, out_mp4=path)` and the command
line: the frames of a render go to the `ffmpeg` program through a pipe, into
a temporary file beside the output that replaces the output only once it is
known whole.

Every child process started here is recorded by its owner before a Ctrl-C can
be raised (a Ctrl-C is held back while it starts), so none outlives the call.
"""

import errno
import os
import secrets
import shutil
import stat
import subprocess
import tempfile

from talvorin._sigint import SigintHeld

_NO_FFMPEG = "the ffmpeg program is not installed; install it to write MP4s"
_REPORT = 2000  # characters of ffmpeg's report kept in an error's detail

# Causes of a failed write that ffmpeg's report names in the C library's words.
_CAUSES = tuple(
    os.strerror(code)
    for code in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS, errno.EACCES, errno.EPERM, errno.EIO)
)


def _end(proc):
    """Ends `proc` if it still runs, and reaps it."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def _output(args, timeout=None):
    """The standard output of the short program run `args`, or None when it
    cannot be started, fails or overruns `timeout` seconds."""
    proc = None
    try:
        with SigintHeld():
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = proc.communicate(timeout=timeout)
        return out if proc.returncode == 0 else None
    except (OSError, subprocess.TimeoutExpired):
        return None
    finally:
        if proc is not None:
            try:
                _end(proc)
            finally:
                proc.stdout.close()


def _encoder(program="ffmpeg"):
    """H.264 where the installed ffmpeg has it, MPEG-4 Part 2 otherwise."""
    listed = (_output([program, "-hide_banner", "-encoders"]) or b"").decode("utf-8", "replace")
    return "libx264" if " libx264 " in listed else "mpeg4"


def _file_url(path):
    """The URL by which ffmpeg opens the file at `path`, as `_open` decodes it:
    a relative path joined to the working directory, never normalised (so
    "link/../a.wav" is the file that was read), nothing percent-encoded (the
    file protocol takes the rest literally)."""
    return "file:" + (path if path.startswith("/") else os.path.join(os.getcwd(), path))


def _lower(text):
    return text[:1].lower() + text[1:]


def _cause(e):
    """The C library's words for an OSError, as the end of a message."""
    return f": {_lower(e.strerror)}" if e.strerror else ""


def _replaceable(path):
    """Refuses, before anything is rendered, an output path that the writer
    must not replace: only a regular file, a symbolic link (the link itself,
    never its target) or nothing may be at `path`."""
    from talvorin._errors import Failed

    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as e:
        raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None
    if stat.S_ISDIR(mode):
        raise Failed(f"cannot write {path}: is a directory")
    if not (stat.S_ISREG(mode) or stat.S_ISLNK(mode)):
        raise Failed(f"cannot write {path}: not a regular file")


def _is_audio(audio, path):
    """Whether the output `path` names the audio file being rendered, however
    either is spelt (relative, doubled slashes, a symbolic or hard link)."""
    if not isinstance(audio, (str, os.PathLike)):
        return False
    try:
        return os.path.samefile(path, audio)
    except (OSError, ValueError):
        return False  # one of them is not there (or no path at all)


def _new_file(directory, path):
    """A new empty file of a short unguessable name in `directory`, made by
    this call alone: no file or link that was already there is followed. The
    name does not grow with the output's, so any legal output name works."""
    from talvorin._errors import Failed

    while True:
        candidate = os.path.join(directory, f".talvorin-{secrets.token_hex(8)}.mp4")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return candidate
        except FileExistsError:
            continue
        except OSError as e:
            raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None


def _sync(path, flags=os.O_RDONLY):
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class _Job:
    """What one write has started: the temporary MP4 and the ffmpeg writing it."""

    __slots__ = ("tmp", "proc", "errors")

    def __init__(self):
        self.tmp = None
        self.proc = None
        self.errors = None

    def start(self, out_dir, path, args):
        """Makes the temporary file and starts ffmpeg on it, with the frames
        to come on its standard input; both are recorded here before a Ctrl-C
        can be raised."""
        from talvorin._errors import Failed

        with SigintHeld():
            self.errors = tempfile.TemporaryFile()
            self.tmp = _new_file(out_dir, path)
            try:
                self.proc = subprocess.Popen(
                    args + [_file_url(self.tmp)],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.errors,
                )
            except FileNotFoundError as e:
                raise Failed(_NO_FFMPEG, repr(e)) from None

    def report(self):
        """What ffmpeg wrote on its standard error, or "" (the end of it)."""
        if self.errors is None:
            return ""
        size = self.errors.seek(0, os.SEEK_END)
        self.errors.seek(max(0, size - 4 * _REPORT))
        return self.errors.read().decode("utf-8", "replace")[-_REPORT:]

    def discard(self):
        """Ends ffmpeg and removes the temporary file; each step is done even
        when an interrupt cuts an earlier one short."""
        try:
            if self.proc is not None:
                try:
                    _end(self.proc)
                finally:
                    if self.proc.stdin is not None:
                        try:
                            self.proc.stdin.close()
                        except OSError:
                            pass
        finally:
            try:
                if self.tmp is not None:
                    try:
                        os.unlink(self.tmp)
                    except OSError:
                        pass  # gone already, or not ours to remove any more
                    self.tmp = None
            finally:
                if self.errors is not None:
                    self.errors.close()


def _write(avatar, audio, path, *, progress=None):
    """Renders `audio` with `avatar` into the MP4 at `path`; returns the number
    of frames written.

    The video is H.264 (yuv420p) where the installed ffmpeg has the libx264
    encoder, MPEG-4 Part 2 otherwise; the speech is added as AAC when `audio`
    is the path of an audio file. The MP4 is written beside `path` under a
    temporary name and replaces what was at `path` only once it is known
    whole (ffmpeg ended well and reported nothing, and the data is on disk);
    until then an earlier file at `path` stays as it was. `path` may name a
    regular file, a symbolic link (the link is replaced, never its target) or
    nothing. `progress`, when given, is called with the number of frames
    written after each frame.

    Raises `Failed`, leaving nothing behind:
    "cannot write PATH: ..." before anything is rendered, when `path` is a
    directory, is not a regular file, lies in no directory, or is the audio
    file being rendered ("cannot write an empty path" for ""); or when the
    temporary file cannot be made.
    "the ffmpeg program is not installed; ..." without an ffmpeg program.
    "could not write PATH[: cause]" when ffmpeg fails or the file cannot be
    made whole (a full disk, for example), with ffmpeg's report in `detail`.
    The render's own errors reach the caller unchanged.
    """
    import numpy as np

    from talvorin._errors import Failed

    path = os.fsdecode(path)
    if not path:
        raise Failed("cannot write an empty path")
    out_dir = os.path.dirname(os.path.abspath(path))
    _replaceable(path)
    if path.endswith("/"):  # names a directory, which is not there (else refused above)
        raise Failed(f"cannot write {path}: no such directory")
    if not os.path.isdir(out_dir):
        raise Failed(f"cannot write {path}: no such directory")
    if _is_audio(audio, path):
        raise Failed(f"cannot write {path}: that is the audio file being rendered")
    program = shutil.which("ffmpeg")
    if program is None:
        raise Failed(_NO_FFMPEG)
    fps = getattr(avatar._engine, "frames_per_second", None) or 25
    job = _Job()
    frames = None
    count = 0
    cut = False  # ffmpeg stopped taking frames
    try:
        frames = avatar.render(audio)
        for frame in frames:
            image = np.ascontiguousarray(np.asarray(frame, dtype=np.uint8))
            if image.ndim != 3 or image.shape[2] != 3:
                raise ValueError(f"frames must be H x W x 3 images; got shape {image.shape}")
            if job.proc is None:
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
                job.start(out_dir, path, args)
            elif image.shape[:2] != shape:
                raise ValueError(f"frame {count} is {image.shape[:2]}, not {shape}")
            try:
                job.proc.stdin.write(image.data)  # the contiguous pixels, without a copy
            except BrokenPipeError:
                cut = True  # ffmpeg gave up; its report follows
                break
            count += 1
            if progress is not None:
                progress(count)
        if job.proc is None:
            raise Failed("no frames came out of that render — check that the audio has speech in it, then try again")
        try:
            job.proc.stdin.close()
        except BrokenPipeError:
            cut = True
        status = job.proc.wait()
        report = job.report()
        if status != 0 or cut or report.strip():
            # ffmpeg may end with status 0 after a failed write (its trailer on
            # a full disk): anything it reports at the error level counts.
            cause = next((_lower(text) for text in _CAUSES if text in report), None)
            raise Failed(f"could not write {path}" + (f": {cause}" if cause else ""), report)
        try:
            _sync(job.tmp)
            _replaceable(path)  # nothing else has come to be at `path` meanwhile
            os.replace(job.tmp, path)
            job.tmp = None
            try:
                _sync(out_dir, os.O_RDONLY | os.O_DIRECTORY)  # the rename itself, on disk
            except OSError as e:
                if e.errno != errno.EINVAL:  # a file system that cannot sync a directory
                    raise
        except IsADirectoryError:
            raise Failed(f"cannot write {path}: is a directory") from None
        except OSError as e:
            raise Failed(f"could not write {path}{_cause(e)}", repr(e)) from None
        return count
    finally:
        try:
            job.discard()
        finally:
            if frames is not None:
                frames.close()
