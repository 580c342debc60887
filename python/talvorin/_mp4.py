"""The MP4 writer behind `Avatar.render(audio, out_mp4=path)` and the command
line: the frames of a render go to the `ffmpeg` program through a pipe, into
a new file beside the output (`talvorin._outfile`) that replaces the output
only once it is known whole: ffmpeg ended well, and ffprobe, or the MP4's own
boxes (`talvorin._mp4box`), count every frame in it. Every wait for a child
program has a bound.

Every child process started here is recorded by its owner before a Ctrl-C can
be raised (a Ctrl-C is held back while it starts), so none outlives the call.
"""

import contextlib
import errno
import logging
import math
import os
import select
import shutil
import stat
import subprocess
import tempfile
import time

from talvorin import _mp4box
from talvorin._mp4box import _boxed_frames, _TooManyBoxes  # noqa: F401
from talvorin._outfile import (  # noqa: F401
    _STREAM, _cause, _lower, _OutFile, _replace_refusal, _replaced_status, _write_refusal,
)
from talvorin._sigint import SigintHeld

_log = logging.getLogger("talvorin")

_NO_FFMPEG = "the ffmpeg program is not installed; install it to write MP4s"
_REPORT = 2000  # characters of ffmpeg's report kept in an error's detail
_STALL_SECONDS = 60  # with no byte of frame data taken by ffmpeg for this long, the write is given up
_ENCODERS_SECONDS = 60  # for `ffmpeg -encoders` to list what the installed ffmpeg can encode
_FINISH_SECONDS = 60  # for ffmpeg to end once its input is closed, plus a second per _PER_SECOND bytes of the MP4
_PROBE_SECONDS = 10  # for ffprobe to count the packets of the MP4, plus a second per _PER_SECOND bytes of it
_PER_SECOND = 16 << 20  # bytes of the MP4 that ffmpeg moves, or ffprobe reads, in each further second of a bound
# The longest a wait for a child goes without answering signals. A signal the
# kernel hands to another thread of the process, or a stop raised again from
# one (_thread.interrupt_main), runs its handler in the main thread only once
# that thread next runs Python code: a wait in one system call would put the
# stop off until the child moved, or until the wait's bound.
_SIGNAL_SECONDS = 0.05

# Causes of a failed write that ffmpeg's report names in the C library's
# words, with their codes.
_CAUSES = {
    os.strerror(code): code
    for code in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS, errno.EACCES, errno.EPERM, errno.EIO)
}


def _end(proc):
    """Ends `proc` if it still runs, and reaps it."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()


class _Cleanup(contextlib.ExitStack):
    """An ExitStack whose callbacks run with a Ctrl-C held back, raised once
    they are all done: a second Ctrl-C does not cut the clean-up of the
    first short, so no child is left running and no descriptor open. One
    that lands before the hold takes effect still has every callback run."""

    def __exit__(self, *exc):
        try:
            with SigintHeld():
                return super().__exit__(*exc)
        finally:
            super().__exit__(None, None, None)  # what a Ctrl-C before the hold cut short


def _end_run(proc):
    try:
        _end(proc)
    finally:
        proc.stdout.close()
        proc.stderr.close()


def _run(args, timeout=None, pass_fds=()):
    """(status, standard output, standard error) of the short program run
    `args` (given the descriptors `pass_fds`), or None when it cannot be
    started or overruns `timeout` seconds."""
    with _Cleanup() as cleanup:
        try:
            with SigintHeld():
                proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, pass_fds=pass_fds)
                cleanup.callback(_end_run, proc)
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                left = _SIGNAL_SECONDS if deadline is None else min(_SIGNAL_SECONDS, deadline - time.monotonic())
                try:
                    out, err = proc.communicate(timeout=max(0, left))
                    return proc.returncode, out, err
                except subprocess.TimeoutExpired:
                    if deadline is not None and time.monotonic() >= deadline:
                        raise
        except (OSError, subprocess.TimeoutExpired):
            return None


def _output(args, timeout=None):
    """The standard output of the short program run `args`, or None when it
    cannot be started, fails or overruns `timeout` seconds."""
    run = _run(args, timeout)
    return run[1] if run is not None and run[0] == 0 else None


_said_unlisted = []  # the programs whose encoders could not be listed, said once each


def _encoder(program="ffmpeg"):
    """H.264 where the installed ffmpeg has it, MPEG-4 Part 2 otherwise. Where
    `ffmpeg -encoders` fails (it cannot be started, fails or overruns its
    bound), MPEG-4 Part 2 is written, and a warning (once for each program)
    says so."""
    listed = _output([program, "-hide_banner", "-encoders"], _ENCODERS_SECONDS)
    if listed is None:
        if program not in _said_unlisted:
            _said_unlisted.append(program)
            _log.warning("could not list the encoders of %s (ffmpeg -encoders failed); the video is written "
                         "as MPEG-4 Part 2", program)
        return "mpeg4"
    return "libx264" if " libx264 " in listed.decode("utf-8", "replace") else "mpeg4"


def _file_url(path):
    """The URL by which ffmpeg opens the file at `path`, as `_open` decodes it:
    a relative path joined to the working directory, never normalised (so
    "link/../a.wav" is the file that was read), nothing percent-encoded (the
    file protocol takes the rest literally)."""
    return "file:" + (path if path.startswith("/") else os.path.join(os.getcwd(), path))


class _HeldAudio(os.PathLike):
    """An audio file opened once, read through its descriptor by all that
    read it (the render's decoder and the writer's ffmpeg), so that all read
    the same file whatever its name comes to lead to. It stands for the path
    it was opened by (`os.fspath` gives that text unchanged, for every
    message that names the audio), and `fileno()` gives the descriptor."""

    __slots__ = ("_path", "_fd")

    def __init__(self, path, fd):
        self._path = path
        self._fd = fd

    def __fspath__(self):
        return self._path

    def fileno(self):
        if self._fd is None:
            raise ValueError("the audio file is closed")
        return self._fd

    def close(self):
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)

    def __repr__(self):
        return f"<audio {self._path!r} fd={self._fd}>"


def _hold_audio(audio):
    """`audio` opened once as a `_HeldAudio` when it is the path of a regular
    file (links followed, as the decoder follows them); None for anything
    else, which goes to the render as it is (a stream or a name that cannot
    be opened has the render's own refusal). Nothing but a regular file is
    opened, and that without waiting (a FIFO put there meanwhile is left
    alone)."""
    if not isinstance(audio, (str, os.PathLike)):
        return None
    try:
        path = os.fspath(audio)
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except (OSError, ValueError, TypeError):
        return None
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.set_blocking(fd, True)
            return _HeldAudio(path, fd)
    except OSError:
        pass
    os.close(fd)
    return None


def _is_audio(audio, path, held=None):
    """Whether the output `path` names the audio file being rendered, however
    either is spelt (relative, doubled slashes, a symbolic or hard link): for
    an audio file `held` open, the file read through it."""
    if held is not None:
        own = os.fstat(held.fileno())
        return _identity(path) == (own.st_dev, own.st_ino)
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


def _bound(seconds, fd):
    """`seconds`, and one more per _PER_SECOND bytes of the file at `fd`."""
    return seconds + os.fstat(fd).st_size / _PER_SECOND


def _seconds(value):
    return f"{round(value, 1):g} s"


# ------------------------------------------------------------------ is the MP4 whole


def _probed_frames(program, fd):
    """The video packets of the MP4 at the descriptor `fd` as the ffprobe at
    `program` counts them (read, not decoded), with ffprobe's report; the
    count is None when ffprobe gives none: it cannot be started, overruns
    its bound (_PROBE_SECONDS and a second per _PER_SECOND bytes), ends in
    failure or prints no number."""
    from talvorin import _open

    args = [program, "-v", "error", "-protocol_whitelist", _open._LOCAL_PROTOCOLS, "-f", "mp4",
            "-count_packets", "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets",
            "-of", "default=noprint_wrappers=1:nokey=1", f"file:/dev/fd/{fd}"]
    run = _run(args, _bound(_PROBE_SECONDS, fd), pass_fds=(fd,))
    if run is None:
        return None, ""
    status, out, err = run
    report = err.decode("utf-8", "replace")[-_REPORT:]
    try:
        return (int(out) if status == 0 else None), report
    except ValueError:
        return None, report


def _verify(fd, written, path):
    """Raises `Failed` "could not write PATH" unless the temporary file at
    the descriptor `fd` holds an MP4 with the `written` frames in its video.
    ffprobe counts the video packets where it is installed; where it is
    missing or gives no count, the MP4's boxes are read instead: they must
    fill the file, and its index must count the frames, within
    `_mp4box._BOXES` boxes."""
    from talvorin._errors import Failed

    program = shutil.which("ffprobe")
    report = ""
    if program is not None:
        found, report = _probed_frames(program, fd)
        if found is not None:
            if found == written:
                return
            raise Failed(f"could not write {path}",
                         f"ffprobe finds {found} video frames in what ffmpeg wrote; it was given {written} frames"
                         + (f"\n{report}" if report.strip() else ""))
    try:
        found = _boxed_frames(fd)
    except _TooManyBoxes:
        what = f"more than {_mp4box._BOXES} boxes"
    else:
        if found == written:
            return
        try:
            size = os.fstat(fd).st_size
        except OSError:
            size = None
        what = f"{found} video frames" if found is not None else f"no MP4 with a video track ({size} bytes)"
    raise Failed(f"could not write {path}", f"what ffmpeg wrote holds {what}; it was given {written} frames"
                 + (f"\n{report}" if report.strip() else ""))


class _Job:
    """The ffmpeg one write has started, and the file its report goes to."""

    __slots__ = ("proc", "errors")

    def __init__(self):
        self.proc = None
        self.errors = None

    def start(self, path, args, out, pass_fds=()):
        """Makes the new file of `out` and starts ffmpeg on it, with the
        frames to come on its standard input; all are recorded before a
        Ctrl-C can be raised. ffmpeg is given the descriptor of the file and
        writes through it (`/dev/fd/N` opens the file that descriptor holds,
        whatever its name, if any, now leads to), and the descriptors
        `pass_fds` its arguments name."""
        from talvorin._errors import Failed

        with SigintHeld():
            self.errors = tempfile.TemporaryFile()
            out.make(path)
            try:
                self.proc = subprocess.Popen(
                    args + [f"file:/dev/fd/{out.fd}"], bufsize=0, pass_fds=(out.fd, *pass_fds),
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
        os.set_blocking(self.proc.stdin.fileno(), False)

    def feed(self, data, path):
        """Gives ffmpeg all of `data` (bytes, or a one-dimensional view of
        them: never copied) on its standard input; False when ffmpeg has
        closed it. Raises `Failed` when ffmpeg takes no byte of it for
        _STALL_SECONDS."""
        from talvorin._errors import Failed

        pipe = self.proc.stdin.fileno()
        waiting = None
        done = 0
        last = time.monotonic()  # when ffmpeg last took a byte
        while done < len(data):
            try:
                done += os.write(pipe, data[done:])
                last = time.monotonic()
                continue
            except BlockingIOError:
                pass  # the pipe is full: wait for ffmpeg to take some
            except BrokenPipeError:
                return False
            left = last + _STALL_SECONDS - time.monotonic()
            if left <= 0:
                report = self.report()
                raise Failed(f"could not write {path}", f"ffmpeg took no frame data for {_seconds(_STALL_SECONDS)}"
                             + (f"\n{report}" if report.strip() else ""))
            if waiting is None:
                waiting = select.poll()
                waiting.register(pipe, select.POLLOUT)
            # Room in the pipe, or ffmpeg gone (the write then says which);
            # signals are answered in between.
            waiting.poll(math.ceil(min(left, _SIGNAL_SECONDS) * 1000))
        return True

    def finish(self, path, fd):
        """Waits for ffmpeg to end once its input is closed, for
        _FINISH_SECONDS and a second per _PER_SECOND bytes written to `fd` (it moves
        the index to the front of the file); returns its status. Raises
        `Failed` when it overruns."""
        from talvorin._errors import Failed

        bound = _bound(_FINISH_SECONDS, fd)
        try:
            return self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            report = self.report()
            raise Failed(f"could not write {path}", f"ffmpeg had not ended {_seconds(bound)} after its last frame"
                         + (f"\n{report}" if report.strip() else "")) from None

    def report(self):
        """What ffmpeg wrote on its standard error, or "" (the end of it)."""
        if self.errors is None:
            return ""
        size = self.errors.seek(0, os.SEEK_END)
        self.errors.seek(max(0, size - 4 * _REPORT))
        return self.errors.read().decode("utf-8", "replace")[-_REPORT:]

    def end(self):
        """Ends ffmpeg, if it was started, and closes its input."""
        if self.proc is not None:
            try:
                _end(self.proc)
            finally:
                if self.proc.stdin is not None:
                    try:
                        self.proc.stdin.close()
                    except OSError:
                        pass

    def close_report(self):
        if self.errors is not None:
            self.errors.close()


def _ffmpeg_args(program, w, h, fps, audio, held):
    """The ffmpeg command that writes `w` x `h` frames at `fps` from its
    standard input into an MP4 (its output URL added last), with the speech
    of `audio` when that is the path of an audio file: read through the
    descriptor `held` has open (`/dev/fd/N` opens the same file again, from
    its start) where it is not None."""
    args = [program, "-nostdin", "-loglevel", "error", "-y",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", str(fps), "-i", "pipe:0"]
    has_audio = isinstance(audio, (str, os.PathLike))
    if has_audio:
        from talvorin import _open

        # Read as the decoder reads it: a local file in a single-file
        # container, never a playlist that reads other files.
        url = _file_url(os.fsdecode(audio)) if held is None else f"file:/dev/fd/{held.fileno()}"
        args += ["-protocol_whitelist", _open._LOCAL_PROTOCOLS,
                 "-format_whitelist", _open._AUDIO_FORMATS, "-i", url]
    args += ["-map", "0:v:0"]
    if has_audio:
        args += ["-map", "1:a:0?", "-c:a", "aac"]
    return args + ["-c:v", _encoder(program), "-pix_fmt", "yuv420p",
                   "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-movflags", "+faststart", "-f", "mp4"]


def _put_in_place(out, path, count, replaced, replace):
    """Puts the whole MP4 of `out` at `path` (over what is there with
    `replace`, else only where nothing is: FileExistsError otherwise), syncs
    the directory and calls `replaced(count)`. From the rename until the
    caller has heard that the file is written, a stop is held back: it never
    falls between the two."""
    from talvorin._errors import Failed

    with SigintHeld():
        try:
            out.put_in_place(path, replace)
        except FileExistsError as e:
            if replace:
                raise Failed(f"could not write {path}{_cause(e)}", repr(e)) from None
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
        except IsADirectoryError:
            raise Failed(f"cannot write {path}: is a directory") from None
        except OSError as e:
            raise Failed(f"could not write {path}{_cause(e)}", repr(e)) from None
        try:
            out.sync_directory()  # the rename itself, on disk
        except OSError as e:
            if e.errno != errno.EINVAL:  # a file system that cannot sync a directory
                # The new MP4 is at `path` and the earlier file is gone: it
                # is written, only a crash may still undo the rename.
                _log.warning("wrote %s, but its directory could not be synced%s; a crash may still undo the write",
                             path, _cause(e))
        if replaced is not None:
            replaced(count)


def _close_each(opened):
    """Closes each of the iterators in `opened`."""
    for it in opened:
        it.close()


def _write(avatar, audio, path, *, progress=None, replaced=None, replace=True, sample_rate=16000):
    """Renders `audio` with `avatar` into the MP4 at `path`; returns the number
    of frames written.

    The video is H.264 (yuv420p) where the installed ffmpeg has the libx264
    encoder, MPEG-4 Part 2 otherwise; the speech is added as AAC when `audio`
    is the path of an audio file (read, like the decoder reads it, as a local
    file in a single-file container: never a playlist or a concatenation).
    An audio file is opened once, here: the render is given a `_HeldAudio`
    that names it as `audio` does and decodes it from its descriptor, and
    ffmpeg reads the soundtrack through that same descriptor, so both read
    one file whatever its name comes to lead to. `sample_rate` is passed on
    to the render when it is not 16000.
    The MP4 is written into a temporary file made in the directory that
    holds `path` as the system resolves it (a symbolic link before a ".."
    is followed first), and replaces what was at `path` only once it is
    known whole (ffmpeg ended well and reported nothing, the file holds an
    MP4 with every frame written, and the data is on disk); until then an
    earlier file at `path` stays as it was. Where the file system can make
    a file without a name, the temporary file has none until then (a writer
    killed on the way leaves nothing); elsewhere it has a short unguessable
    name from the start. The temporary file is the writer's own from its
    first byte to the rename: ffmpeg writes it, and it is probed and read,
    through the descriptor that made it, never by a name, and the name it
    is renamed from must hold it just before the rename, and `path` just
    after (another user who may write the directory could swap either name
    for a link: the write then fails; a swap that lands between that last
    check and the rename leaves at `path` what the rename moved there). The
    frames are counted by ffprobe (its packets are read, not decoded); where
    ffprobe is missing or gives no count (it cannot be run, overruns its
    bound, fails or prints no number), the MP4's own boxes must fill the
    file and count the frames. `path` may name a regular file this user may
    write, a symbolic link that leads to one or to nothing (the link is
    replaced, never its target) or nothing. While it is written the file is
    open to its owner alone, the writer itself (0600, whatever the umask);
    once ffmpeg is done it gets its final bits: those of the regular file it
    replaces (for a link, of the file it leads to) when this user owns that
    file, else those a new file gets, 0666 less the umask. `progress`, when
    given, is called with the number of frames written after each frame.
    `replaced`, when given, is called with the number of frames once the MP4
    has replaced what was at `path` (and the directory is synced): a Ctrl-C
    (or a stop passed on to it, see `talvorin._sigint`) that comes from just
    before the rename until that call returns is held back, then raised, so
    the caller always learns that the file was written. With `replace`
    false the MP4 never replaces anything: anything at `path` (a dangling
    link too) is refused before the render, and the MP4 is put at `path` in
    one system call that fails where the name is taken by then (a link of
    the file without a name; for a named one, a rename with
    RENAME_NOREPLACE, or, where the file system cannot take that flag, a
    link of it from its descriptor and its temporary name removed): either
    way FileExistsError(EEXIST, ..., path) is raised, and what is there is
    kept as it was.

    Every wait for ffmpeg and ffprobe has a bound: ffmpeg taking no byte of
    frame data for _STALL_SECONDS, not ending within _FINISH_SECONDS of its
    last frame, plus a second per _PER_SECOND bytes of the MP4; `ffmpeg
    -encoders` within _ENCODERS_SECONDS (else MPEG-4 Part 2 is written, and
    a warning says so);
    ffprobe within _PROBE_SECONDS plus a second per _PER_SECOND bytes of the
    MP4 (else the boxes are read, at most `_mp4box._BOXES` of them). A
    program that overruns is ended. Ending ffmpeg and closing and removing
    what the write made is done with a Ctrl-C held back, so that a second
    one leaves nothing behind either.

    Raises `Failed`, leaving nothing behind:
    "cannot write PATH: ..." before anything is rendered, when `path` is a
    directory, is not a regular file, is a link to a stream, a file
    descriptor or anything in /proc ("an MP4 is written to a file, not to a
    stream"), to a directory or to a device, lies in no directory, is the
    audio file being rendered, or is the avatar's file or lies inside the
    avatar's directory ("that is the avatar being rendered", "that is inside
    the avatar being rendered"), however spelt ("cannot write an empty path"
    for ""), or is a file this user may not write (for a link, the file it
    leads to) or lies in a directory where this user may not make a file
    (": permission denied", as `ffmpeg -y` and `cp` refuse it, or ":
    read-only file system"; root may write any file), or is what the rename
    may not replace though this user may write it: an append-only or
    immutable entry or directory, or another user's entry in a sticky
    directory (": operation not permitted"); or when the temporary file
    cannot be made (": file exists" when every fresh name tried is taken).
    "the ffmpeg program is not installed; ..." without an ffmpeg program;
    "could not start the ffmpeg program at PROGRAM: cause" when it is there
    but cannot be run (": permission denied" when the only one on the PATH
    is a file this user may not run).
    "could not write PATH[: cause]" when ffmpeg fails, when what it wrote is
    not the whole MP4, or when the file cannot be made whole (a full disk,
    for example: `detail` then starts "no room left on the disk that holds
    DIR"), with ffmpeg's report or what is missing in `detail`; also
    when ffmpeg is killed ("ffmpeg was killed by signal N" in `detail`) or
    overruns a bound ("ffmpeg took no frame data for N s", "ffmpeg had not
    ended N s after its last frame" in `detail`), or when the temporary
    name no longer holds the writer's file before the rename or `path` does
    not hold it after (`detail` says which), or every fresh temporary name
    tried is taken: the count is then not returned.
    Once the MP4 has replaced what was at `path`, the call returns its count:
    when the directory cannot then be synced, a warning goes to the logger
    "talvorin" instead (the file is written; only a crash may undo that).
    The render's own errors reach the caller unchanged.
    """
    from talvorin._errors import Failed

    path = os.fsdecode(path)
    if not path:
        raise Failed("cannot write an empty path")
    if not replace and os.path.lexists(path):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
    earlier = _replaced_status(path)
    if path.endswith("/"):  # names a directory, which is not there (else refused above)
        raise Failed(f"cannot write {path}: no such directory")
    job = _Job()
    out = _OutFile()
    frames = []  # the render's frame iterator, once it is started
    held = []  # the audio file opened once, when it is one
    cleanup = _Cleanup()
    try:
        # Undone in the reverse order: ffmpeg ended, the new file's name
        # removed, its descriptor and the directory's closed, ffmpeg's report
        # and the audio file closed; each even when an earlier one is cut short.
        cleanup.callback(_close_each, held)
        cleanup.callback(job.close_report)
        out.discard(cleanup)
        cleanup.callback(job.end)
        out.open_directory(path)
        with SigintHeld():
            held.extend(filter(None, [_hold_audio(audio)]))
        program = _checked_target(avatar, audio, path, earlier, out, held)
        count, cut = _render_into(job, frames, avatar, audio, path, program, out, held, progress, sample_rate)
        _finish(job, out, path, count, cut, replace)
        _put_in_place(out, path, count, replaced, replace)
        return count
    finally:
        # A Ctrl-C that lands as the clean-up starts, before its hold takes
        # effect, cuts it short: what it left is run again. The render's
        # close comes last, and is not held back: it is its own.
        try:
            cleanup.close()
        finally:
            try:
                cleanup.close()
            finally:
                _close_each(frames)


def _checked_target(avatar, audio, path, earlier, out, held):
    """Refuses, before anything is rendered, an output that is the audio
    file (`held`, when it is open) or the avatar's, or one this user may not
    make, write or replace in the directory `out` holds (`earlier`: the
    status of what is at `path`, or None); returns the ffmpeg program to run."""
    from talvorin._errors import Failed

    if _is_audio(audio, path, *held):
        raise Failed(f"cannot write {path}: that is the audio file being rendered")
    clash = _avatar_clash(avatar, path)
    if clash is not None:
        raise Failed(f"cannot write {path}: {clash}")
    refusal = None if earlier is None else _write_refusal(path)
    if refusal is None:  # the temporary file is made, and renamed, in the directory
        refusal = _write_refusal(".", out.dir_fd)
    if refusal is None:
        refusal = _replace_refusal(path, out.dir_fd)
    if refusal is not None:
        raise Failed(f"cannot write {path}: {refusal}")
    program = shutil.which("ffmpeg")
    if program is None:
        there = shutil.which("ffmpeg", mode=os.F_OK)
        if there is not None:  # on the PATH, but no program this user may run
            raise Failed(f"could not start the ffmpeg program at {there}: {_lower(os.strerror(errno.EACCES))}")
        raise Failed(_NO_FFMPEG)
    return program


def _render_into(job, frames, avatar, audio, path, program, out, held, progress, sample_rate):
    """Renders `audio` with `avatar` (its frame iterator put in `frames`)
    and gives each frame to ffmpeg, which `job` starts on the first one;
    returns (the frames written, whether ffmpeg stopped taking them)."""
    import numpy as np

    from talvorin._errors import Failed

    fps = getattr(avatar._engine, "frames_per_second", None) or 25
    rate = {} if sample_rate == 16000 else {"sample_rate": sample_rate}
    frames.append(avatar.render(held[0] if held else audio, **rate))
    count = 0
    shape = None
    for frame in frames[0]:
        image = np.ascontiguousarray(np.asarray(frame, dtype=np.uint8))
        if image.ndim != 3 or image.shape[2] != 3:
            raise ValueError(f"frames must be H x W x 3 images; got shape {image.shape}")
        if job.proc is None:
            h, w = image.shape[:2]
            shape = (h, w)
            args = _ffmpeg_args(program, w, h, fps, audio, held[0] if held else None)
            job.start(path, args, out, [f.fileno() for f in held])
        elif image.shape[:2] != shape:
            raise ValueError(f"frame {count} is {image.shape[:2]}, not {shape}")
        if not job.feed(image.data.cast("B"), path):  # the contiguous pixels, without a copy
            return count, True  # ffmpeg gave up; its report follows
        count += 1
        if progress is not None:
            progress(count)
    if job.proc is None:
        raise Failed("no frames came out of that render — check that the audio has speech in it, then try again")
    return count, False


def _finish(job, out, path, count, cut, replace):
    """Ends ffmpeg's input and waits for it; raises `Failed` unless it ended
    well, reported nothing and wrote an MP4 of the `count` frames, and that
    is on disk with its final bits."""
    from talvorin._errors import Failed

    job.proc.stdin.close()  # the end of the frames (nothing is buffered: no write can fail here)
    status = job.finish(path, out.fd)
    report = job.report()
    if status != 0 or cut or report.strip():
        # ffmpeg may end with status 0 after a failed write (its trailer on
        # a full disk): anything it reports at the error level counts.
        code = next((code for text, code in _CAUSES.items() if text in report), None)
        detail = report
        if status < 0:
            detail = f"ffmpeg was killed by signal {-status}" + (f"\n{report}" if report.strip() else "")
        raise Failed(f"could not write {path}" + (f": {_lower(os.strerror(code))}" if code else ""),
                     _with_disk(code, out, path, detail))
    _verify(out.fd, count, path)
    try:
        out.settle(path, replace)
    except OSError as e:
        raise Failed(f"could not write {path}{_cause(e)}", _with_disk(e.errno, out, path, repr(e))) from None


def _with_disk(code, out, path, detail):
    """`detail`, after a line that names the disk that holds the output's
    directory where `code` says it is full (ENOSPC) or this user's quota on
    it is used up (EDQUOT)."""
    if code not in (errno.ENOSPC, errno.EDQUOT):
        return detail
    try:
        place = os.readlink(f"/proc/self/fd/{out.dir_fd}")  # the directory as the system resolved it
    except (OSError, TypeError):
        place = os.path.dirname(os.path.abspath(path))
    what = "no room left" if code == errno.ENOSPC else "this user's disk quota used up"
    return f"{what} on the disk that holds {place}" + (f"\n{detail}" if detail.strip() else "")
