"""The MP4 writer behind `Avatar.render(audio, out_mp4=path)` and the command
line: the frames of a render go to the `ffmpeg` program through a pipe, into
a temporary file beside the output that replaces the output only once it is
known whole.

Every child process started here is recorded by its owner before a Ctrl-C can
be raised (a Ctrl-C is held back while it starts), so none outlives the call.
"""

import errno
import logging
import os
import secrets
import shutil
import stat
import struct
import subprocess
import tempfile

from talvorin._sigint import SigintHeld

_log = logging.getLogger("talvorin")

_NO_FFMPEG = "the ffmpeg program is not installed; install it to write MP4s"
_REPORT = 2000  # characters of ffmpeg's report kept in an error's detail
_STREAM = "an MP4 is written to a file, not to a stream"
_HOPS = 40  # symbolic links followed in a row, as many as the kernel follows
_PROBE_SECONDS = 300  # for ffprobe to count the packets of the MP4 written
_MOOV_LIMIT = 64 << 20  # bytes of an MP4's index read to count its frames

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


def _run(args, timeout=None):
    """(status, standard output, standard error) of the short program run
    `args`, or None when it cannot be started or overruns `timeout` seconds."""
    proc = None
    try:
        with SigintHeld():
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    except (OSError, subprocess.TimeoutExpired):
        return None
    finally:
        if proc is not None:
            try:
                _end(proc)
            finally:
                proc.stdout.close()
                proc.stderr.close()


def _output(args, timeout=None):
    """The standard output of the short program run `args`, or None when it
    cannot be started, fails or overruns `timeout` seconds."""
    run = _run(args, timeout)
    return run[1] if run is not None and run[0] == 0 else None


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


def _in_proc(path):
    """Whether `path` lies in /proc, the links of its directory followed: what
    is there (a file descriptor, above all) is a stream or a window on a
    process, never a file of the user's."""
    place = os.path.realpath(os.path.dirname(path) or ".")
    return place == "/proc" or place.startswith("/proc/")


_PROC = object()  # what a link leads to when its chain passes through /proc


def _link_end(path):
    """What the symbolic link at `path` leads to, followed link by link as the
    kernel follows it: None for nothing (a name that is not there, or a chain
    the kernel gives up on), _PROC when a link of the chain lies in /proc or
    leads into it, otherwise the status of the first thing that is no link."""
    current = path
    for _ in range(_HOPS):
        if _in_proc(current):  # a link in /proc, or one that leads there
            return _PROC
        try:
            if current is not path:
                st = os.lstat(current)
                if not stat.S_ISLNK(st.st_mode):
                    return st
            # A relative target is taken from the link's own directory.
            current = os.path.join(os.path.dirname(current), os.readlink(current))
        except (FileNotFoundError, NotADirectoryError):
            return None
        except OSError as e:
            if e.errno == errno.ELOOP:
                return None
            raise
    return None


def _replaceable(path):
    """Refuses, before anything is rendered, an output path that the writer
    must not replace: only a regular file, a symbolic link that leads to a
    regular file or to nothing (the link itself is replaced, never its
    target) or nothing may be at `path`. Returns the permission bits of the
    regular file the output replaces (for a link, those of the file it leads
    to: what the user sees at `path`), or None when there is none."""
    from talvorin._errors import Failed

    if _in_proc(path):  # /proc/self/environ and the like: nothing there is a file of the user's
        raise Failed(f"cannot write {path}: {_STREAM}")
    try:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            end = _link_end(path)
            if end is None:
                return None
            if end is _PROC or stat.S_ISFIFO(end.st_mode) or stat.S_ISSOCK(end.st_mode) or stat.S_ISCHR(end.st_mode):
                raise Failed(f"cannot write {path}: {_STREAM}")
            if stat.S_ISDIR(end.st_mode):
                raise Failed(f"cannot write {path}: it is a link to a directory")
            if stat.S_ISBLK(end.st_mode):
                raise Failed(f"cannot write {path}: it is a link to a device")
            if not stat.S_ISREG(end.st_mode):
                raise Failed(f"cannot write {path}: it is a link to a file that is not a regular file")
            return stat.S_IMODE(end.st_mode) & 0o777
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None
    if stat.S_ISDIR(st.st_mode):
        raise Failed(f"cannot write {path}: is a directory")
    if not stat.S_ISREG(st.st_mode):
        raise Failed(f"cannot write {path}: not a regular file")
    return stat.S_IMODE(st.st_mode) & 0o777


def _is_audio(audio, path):
    """Whether the output `path` names the audio file being rendered, however
    either is spelt (relative, doubled slashes, a symbolic or hard link)."""
    if not isinstance(audio, (str, os.PathLike)):
        return False
    try:
        return os.path.samefile(path, audio)
    except (OSError, ValueError):
        return False  # one of them is not there (or no path at all)


def _identity(path):
    """The device and inode of what `path` names (links followed), or None."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


def _avatar_clash(avatar, path):
    """Why the output `path` must not be written for `avatar`, however either
    is spelt (relative, a symbolic or hard link, a bind mount): it is the
    avatar's file, or it lies inside the avatar's directory. None when
    neither, or when the avatar's path is not known."""
    source = getattr(avatar, "_path", None)
    if source is None:
        return None
    try:
        own = os.stat(source)
    except (OSError, ValueError):
        return None
    key = own.st_dev, own.st_ino
    if not stat.S_ISDIR(own.st_mode):
        return "that is the avatar being rendered" if _identity(path) == key else None
    # The directory the file is made in, and the place the output leads to.
    for place in (os.path.dirname(path) or ".", path):
        here = os.path.realpath(place)
        while True:
            if _identity(here) == key:
                return "that is inside the avatar being rendered"
            parent = os.path.dirname(here)
            if parent == here:
                break
            here = parent
    return None


def _new_file(directory, path, bits=0o666):
    """A new empty file of a short unguessable name in `directory`, made by
    this call alone: no file or link that was already there is followed. The
    name does not grow with the output's, so any legal output name works. It
    is made with the permission `bits` (less the umask), so that what is
    written into it is never open to more users than the file it replaces."""
    from talvorin._errors import Failed

    while True:
        candidate = os.path.join(directory, f".talvorin-{secrets.token_hex(8)}.mp4")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, bits))
            return candidate
        except FileExistsError:
            continue
        except OSError as e:
            raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None


def _sync(path, flags=os.O_RDONLY, bits=None):
    """Puts the file or directory at `path` on disk, first giving it the
    permission `bits` when they are given."""
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        if bits is not None:
            os.fchmod(fd, bits)
        os.fsync(fd)
    finally:
        os.close(fd)


# ------------------------------------------------------------------ is the MP4 whole


class _NoProbe(Exception):
    """ffprobe could not be run to its end."""


def _probed_frames(program, tmp):
    """The video packets of the MP4 at `tmp` as the ffprobe at `program`
    counts them (read, not decoded), or None when it finds no MP4 with a
    video stream there; with ffprobe's report. Raises _NoProbe when ffprobe
    cannot be started or overruns _PROBE_SECONDS."""
    from talvorin import _open

    args = [program, "-v", "error", "-protocol_whitelist", _open._LOCAL_PROTOCOLS, "-f", "mp4",
            "-count_packets", "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets",
            "-of", "default=noprint_wrappers=1:nokey=1", _file_url(tmp)]
    run = _run(args, _PROBE_SECONDS)
    if run is None:
        raise _NoProbe
    status, out, err = run
    report = err.decode("utf-8", "replace")[-_REPORT:]
    try:
        return (int(out) if status == 0 else None), report
    except ValueError:
        return None, report


def _box_list(read, start, end):
    """The boxes that fill `start`..`end` of an MP4 exactly, as (type, start
    of the body, end) triples, or None when they do not fit. `read(offset,
    n)` gives the bytes there."""
    boxes = []
    pos = start
    while pos < end:
        head = read(pos, 16)
        if len(head) < 8:
            return None
        size, kind = struct.unpack(">I4s", head[:8])
        body = pos + 8
        if size == 1:  # a 64-bit size follows the type
            if len(head) < 16:
                return None
            size, body = struct.unpack(">Q", head[8:16])[0], pos + 16
        elif size == 0:  # to the end
            size = end - pos
        if size < body - pos or pos + size > end:
            return None
        boxes.append((kind, body, pos + size))
        pos += size
    return boxes


def _child(read, start, end, *kinds):
    """The body (start, end) of the box reached by `kinds`, each the first
    box of that type inside the one before, or None."""
    for kind in kinds:
        found = next(((b, e) for k, b, e in _box_list(read, start, end) or () if k == kind), None)
        if found is None:
            return None
        start, end = found
    return start, end


def _boxed_frames(tmp):
    """The frames of the first video track of the MP4 at `tmp` as its boxes
    declare them, or None when it is no such MP4: its boxes fill the file
    exactly, an ftyp comes first, the media data is there, and the index
    (moov) holds a video track whose sample table counts its frames."""
    try:
        with open(tmp, "rb") as f:
            size = os.fstat(f.fileno()).st_size

            def read_file(offset, n):
                f.seek(offset)
                return f.read(n)

            top = _box_list(read_file, 0, size)
            if not top or top[0][0] != b"ftyp" or not any(kind == b"mdat" for kind, _, _ in top):
                return None
            index = [(body, end) for kind, body, end in top if kind == b"moov"]
            if len(index) != 1 or index[0][1] - index[0][0] > _MOOV_LIMIT:
                return None
            moov = read_file(index[0][0], index[0][1] - index[0][0])
    except OSError:
        return None

    def read(offset, n):
        return moov[offset:offset + n]

    for kind, body, end in _box_list(read, 0, len(moov)) or ():
        if kind != b"trak":
            continue
        media = _child(read, body, end, b"mdia")
        handler = media and _child(read, *media, b"hdlr")
        if not handler or read(handler[0] + 8, 4) != b"vide":
            continue
        table = _child(read, *media, b"minf", b"stbl")
        sizes = table and (_child(read, *table, b"stsz") or _child(read, *table, b"stz2"))
        if not sizes or sizes[1] - sizes[0] < 12:
            return None
        return struct.unpack(">I", read(sizes[0] + 8, 4))[0]
    return None


def _verify(tmp, written, path):
    """Raises `Failed` "could not write PATH" unless the temporary file `tmp`
    holds an MP4 with the `written` frames in its video. ffprobe counts the
    video packets where it is installed; where it is missing (or cannot be
    run to its end) the MP4's boxes are read instead: they must fill the
    file, and its index must count the frames."""
    from talvorin._errors import Failed

    program = shutil.which("ffprobe")
    if program is not None:
        try:
            found, report = _probed_frames(program, tmp)
        except _NoProbe:
            pass
        else:
            if found == written:
                return
            what = f"{found} video frames" if found is not None else "no MP4 with a video stream"
            raise Failed(f"could not write {path}",
                         f"ffprobe finds {what} in what ffmpeg wrote; it was given {written} frames"
                         + (f"\n{report}" if report.strip() else ""))
    found = _boxed_frames(tmp)
    if found == written:
        return
    try:
        size = os.stat(tmp).st_size
    except OSError:
        size = None
    what = f"{found} video frames" if found is not None else f"no MP4 with a video track ({size} bytes)"
    raise Failed(f"could not write {path}", f"what ffmpeg wrote holds {what}; it was given {written} frames")


class _Job:
    """What one write has started: the temporary MP4 and the ffmpeg writing it."""

    __slots__ = ("tmp", "proc", "errors")

    def __init__(self):
        self.tmp = None
        self.proc = None
        self.errors = None

    def start(self, out_dir, path, args, bits):
        """Makes the temporary file (with the permission `bits`) and starts
        ffmpeg on it, with the frames to come on its standard input; both are
        recorded here before a Ctrl-C can be raised."""
        from talvorin._errors import Failed

        with SigintHeld():
            self.errors = tempfile.TemporaryFile()
            self.tmp = _new_file(out_dir, path, bits)
            try:
                self.proc = subprocess.Popen(
                    args + [_file_url(self.tmp)],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.errors,
                )
            except OSError as e:
                program = args[0]
                if isinstance(e, FileNotFoundError):
                    if not os.path.lexists(program):
                        raise Failed(_NO_FFMPEG, repr(e)) from None
                    # The program is there: what its first line names is not.
                    cause = ": the interpreter its #! line names is missing"
                else:
                    cause = _cause(e)
                raise Failed(f"could not start the ffmpeg program at {program}{cause}", repr(e)) from None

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
    is the path of an audio file (read, like the decoder reads it, as a local
    file in a single-file container: never a playlist or a concatenation).
    The MP4 is written beside `path` under a temporary name and replaces what
    was at `path` only once it is known whole (ffmpeg ended well and reported
    nothing, the file holds an MP4 with every frame written, and the data is
    on disk); until then an earlier file at `path` stays as it was. The frames
    are counted by ffprobe (its packets are read, not decoded); where ffprobe
    is missing or cannot be run, the MP4's own boxes must fill the file and
    count the frames. `path` may name a regular file, a symbolic link that
    leads to a regular file or to nothing (the link is replaced, never its
    target) or nothing. The new file keeps the permission bits of the
    regular file it replaces (for a link, of the file it leads to), and
    while it is written it is open to no one the replaced file was closed to;
    a new file gets 0666 less the umask. `progress`, when given, is called
    with the number of frames written after each frame.

    Raises `Failed`, leaving nothing behind:
    "cannot write PATH: ..." before anything is rendered, when `path` is a
    directory, is not a regular file, is a link to a stream, a file
    descriptor or anything in /proc ("an MP4 is written to a file, not to a
    stream"), to a directory or to a device, lies in no directory, is the
    audio file being rendered, or is the avatar's file or lies inside the
    avatar's directory ("that is the avatar being rendered", "that is inside
    the avatar being rendered"), however spelt ("cannot write an empty path"
    for ""); or when the temporary file cannot be made.
    "the ffmpeg program is not installed; ..." without an ffmpeg program;
    "could not start the ffmpeg program at PROGRAM: cause" when it is there
    but cannot be run (": permission denied" when the only one on the PATH
    is a file this user may not run).
    "could not write PATH[: cause]" when ffmpeg fails, when what it wrote is
    not the whole MP4, or when the file cannot be made whole (a full disk,
    for example), with ffmpeg's report or what is missing in `detail`.
    Once the MP4 has replaced what was at `path`, the call returns its count:
    when the directory cannot then be synced, a warning goes to the logger
    "talvorin" instead (the file is written; only a crash may undo that).
    The render's own errors reach the caller unchanged.
    """
    import numpy as np

    from talvorin._errors import Failed

    path = os.fsdecode(path)
    if not path:
        raise Failed("cannot write an empty path")
    out_dir = os.path.dirname(os.path.abspath(path))
    earlier = _replaceable(path)
    if path.endswith("/"):  # names a directory, which is not there (else refused above)
        raise Failed(f"cannot write {path}: no such directory")
    if not os.path.isdir(out_dir):
        raise Failed(f"cannot write {path}: no such directory")
    if _is_audio(audio, path):
        raise Failed(f"cannot write {path}: that is the audio file being rendered")
    clash = _avatar_clash(avatar, path)
    if clash is not None:
        raise Failed(f"cannot write {path}: {clash}")
    program = shutil.which("ffmpeg")
    if program is None:
        there = shutil.which("ffmpeg", mode=os.F_OK)
        if there is not None:  # on the PATH, but no program this user may run
            raise Failed(f"could not start the ffmpeg program at {there}: {_lower(os.strerror(errno.EACCES))}")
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
                    from talvorin import _open

                    # Read as the decoder reads it: a local file in a single-file
                    # container, never a playlist that reads other files.
                    args += ["-protocol_whitelist", _open._LOCAL_PROTOCOLS,
                             "-format_whitelist", _open._AUDIO_FORMATS, "-i", _file_url(os.fsdecode(audio))]
                args += ["-map", "0:v:0"]
                if has_audio:
                    args += ["-map", "1:a:0?", "-c:a", "aac"]
                args += ["-c:v", _encoder(program), "-pix_fmt", "yuv420p",
                         "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-movflags", "+faststart",
                         "-f", "mp4"]
                # A file that replaces a private one is private while it is written.
                job.start(out_dir, path, args, 0o666 if earlier is None else earlier)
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
        _verify(job.tmp, count, path)
        try:
            # The bits of the file replaced, or those a new file gets (0666
            # less the umask, as the temporary file was made).
            bits = _replaceable(path)
            _sync(job.tmp, os.O_RDONLY | os.O_NOFOLLOW, bits)
            _replaceable(path)  # nothing else has come to be at `path` meanwhile
            os.replace(job.tmp, path)
            job.tmp = None
        except IsADirectoryError:
            raise Failed(f"cannot write {path}: is a directory") from None
        except OSError as e:
            raise Failed(f"could not write {path}{_cause(e)}", repr(e)) from None
        try:
            _sync(out_dir, os.O_RDONLY | os.O_DIRECTORY)  # the rename itself, on disk
        except OSError as e:
            if e.errno != errno.EINVAL:  # a file system that cannot sync a directory
                # The new MP4 is at `path` and the earlier file is gone: it
                # is written, only a crash may still undo the rename.
                _log.warning("wrote %s, but its directory could not be synced%s; a crash may still undo the write",
                             path, _cause(e))
        return count
    finally:
        try:
            job.discard()
        finally:
            if frames is not None:
                frames.close()
