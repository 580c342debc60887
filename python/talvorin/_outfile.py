"""The life of an output file, from the check of what is at its path to the
rename that puts it there: the directory that holds the path held open, a
new file made there (without a name where the file system can), its
permission bits, the name it is given, the rename, the sync, and its discard
when anything fails. Any writer of a file that must appear whole or not at
all can use it; `talvorin._mp4` does for its MP4s.

The file is the writer's own from its first byte to the rename: made anew in
the directory that holds the output, it is written and read through the
descriptor that made it, never opened again by its name, which another user
of a shared folder could meanwhile have made a link to a file of theirs or
of the writer's. Where the file system can, it has no name at all until it
is known whole, so a writer killed on the way leaves nothing behind.
"""

import errno
import os
import secrets
import stat
import struct

from talvorin._sigint import SigintHeld

_STREAM = "an MP4 is written to a file, not to a stream"
_HOPS = 40  # symbolic links followed in a row, as many as the kernel follows
_NAME_TRIES = 100  # fresh temporary names tried in a row before the write is given up
_RENAME_NOREPLACE = 1  # renameat2's flag: fail with EEXIST where the new name is taken
_KEPT = 0x10 | 0x20  # statx's attributes immutable and append-only: what has one is never removed or replaced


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


def _replaced_status(path):
    """Refuses, before anything is rendered, an output path that the writer
    must not replace: only a regular file, a symbolic link that leads to a
    regular file or to nothing (the link itself is replaced, never its
    target) or nothing may be at `path`. Returns the status of the regular
    file the output replaces (for a link, of the file it leads to: what the
    user sees at `path`), or None when there is none."""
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
            return end
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None
    if stat.S_ISDIR(st.st_mode):
        raise Failed(f"cannot write {path}: is a directory")
    if not stat.S_ISREG(st.st_mode):
        raise Failed(f"cannot write {path}: not a regular file")
    return st

def _write_refusal(path, dir_fd=None):
    """Why this user may not write the earlier file at `path` (for a link,
    the file it leads to), or make a file in the directory `dir_fd` when
    `path` is "." there, in the C library's words; None when it may: as
    `ffmpeg -y` and `cp` refuse it. Root may write any file."""
    effective = os.access in os.supports_effective_ids
    wanted = os.W_OK if dir_fd is None else os.W_OK | os.X_OK
    if os.access(path, wanted, dir_fd=dir_fd, effective_ids=effective):
        return None
    try:
        read_only = bool(os.statvfs(path if dir_fd is None else dir_fd).f_flag & os.ST_RDONLY)
    except OSError:
        read_only = False
    return _lower(os.strerror(errno.EROFS if read_only else errno.EACCES))


def _kept(name, dir_fd):
    """Whether `name` in the directory `dir_fd` ("." for the directory
    itself) is immutable or append-only (chattr +i, +a), as statx reports it
    without following a link: what has either may not be removed or replaced,
    even by root. False where statx cannot tell."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    call = getattr(libc, "statx", None)
    if call is None:
        return False
    buf = ctypes.create_string_buffer(256)  # struct statx
    call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p]
    call.restype = ctypes.c_int
    at_symlink_nofollow, at_empty_path = 0x100, 0x1000
    flags = at_symlink_nofollow | (at_empty_path if name == "" else 0)
    if call(dir_fd, os.fsencode(name), flags, 0, buf) != 0:
        return False
    attributes, known = struct.unpack_from("=Q", buf, 8)[0], struct.unpack_from("=Q", buf, 56)[0]
    return bool(attributes & known & _KEPT)


def _replace_refusal(path, dir_fd):
    """Why the rename that puts the output at `path` would be refused in the
    directory `dir_fd` though this user may write it, in the C library's
    words; None when it would not: the directory is immutable or append-only
    (nothing made in it could be renamed or removed), or what is at `path`
    (a link itself, not what it leads to) is, or the directory is sticky
    (as /tmp is) and neither it nor what is at `path` is this user's (root
    excepted)."""
    denied = _lower(os.strerror(errno.EPERM))
    if _kept("", dir_fd):
        return denied
    name = os.path.basename(path)
    try:
        st = os.lstat(name, dir_fd=dir_fd)
        place = os.fstat(dir_fd)
    except OSError:
        return None  # nothing there
    if _kept(name, dir_fd):
        return denied
    me = os.geteuid()
    if place.st_mode & stat.S_ISVTX and me != 0 and me not in (st.st_uid, place.st_uid):
        return denied
    return None


def _new_file_bits():
    """The permission bits a new file gets: 0666 less the umask (read where
    the kernel shows it, so that no other thread ever sees it changed)."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o077)
    os.umask(mask)
    return 0o666 & ~mask


def _directory(path):
    """A descriptor of the directory that holds `path` as the system resolves
    it (a symbolic link before a ".." followed first), for the temporary file
    to be made, renamed and synced there: the text of the path may name
    another directory."""
    from talvorin._errors import Failed

    try:
        return os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        raise Failed(f"cannot write {path}: no such directory") from None
    except OSError as e:
        raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None


# What open() says of O_TMPFILE where the file system (or the kernel) cannot
# make a file without a name.
_NO_UNNAMED = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL)


def _fresh_name():
    """A short unguessable name for the temporary file (it does not grow with
    the output's, so any legal output name works)."""
    return f".talvorin-{secrets.token_hex(8)}.mp4"


def _new_file(dir_fd, path):
    """A new empty file in the directory `dir_fd`, made by this call alone:
    no file or link that was already there is followed. Returns its name
    (None while it has none) and a descriptor open for reading and writing,
    through which alone it is used. Where the file system can, the file has
    no name until `_OutFile.give_name` gives it one, so nothing of it is left
    when the writer is killed; elsewhere it gets a short unguessable name
    at once. It is 0600, whatever the umask: its owner, the writer itself,
    may always read and write it (ffmpeg opens it again through
    `/dev/fd/N` and reads the MP4 back to move its index to the front), and
    no one else may."""
    from talvorin._errors import Failed

    flags = os.O_RDWR | os.O_CLOEXEC
    name = fd = None
    try:
        try:
            fd = os.open(".", flags | os.O_TMPFILE, 0o600, dir_fd=dir_fd)
        except OSError as e:
            if e.errno not in _NO_UNNAMED:
                raise
            for _ in range(_NAME_TRIES):
                name = _fresh_name()
                try:
                    fd = os.open(name, flags | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=dir_fd)
                    break
                except FileExistsError:
                    name = None
            else:
                raise Failed(f"cannot write {path}: {_lower(os.strerror(errno.EEXIST))}", _no_fresh_name())
        os.fchmod(fd, 0o600)  # the umask may have taken the owner's own bits away
        return name, fd
    except OSError as e:
        if fd is not None:
            try:
                if name is not None and _same(os.lstat(name, dir_fd=dir_fd), os.fstat(fd)):
                    os.unlink(name, dir_fd=dir_fd)
            except OSError:
                pass
            os.close(fd)
        raise Failed(f"cannot write {path}{_cause(e)}", repr(e)) from None


def _no_fresh_name():
    return f"every one of {_NAME_TRIES} fresh temporary names was taken in the output's directory"


def _rename_noreplace(dir_fd, src, dst):
    """Renames `src` to `dst` in the directory `dir_fd` only where nothing is
    at `dst`, in one system call (renameat2 with RENAME_NOREPLACE): raises
    FileExistsError when something is, and OSError EINVAL (or ENOSYS) where
    the file system (or the C library, or the kernel) cannot."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    call = getattr(libc, "renameat2", None)
    if call is None:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))
    call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    call.restype = ctypes.c_int
    if call(dir_fd, os.fsencode(src), dir_fd, os.fsencode(dst), _RENAME_NOREPLACE) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), dst)


def _same(st, own):
    """Whether the status `st` of a name is that of the regular file `own`."""
    return stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino)



class _OutFile:
    """One output file on its way: the directory that holds the output held
    open, and the new file (the descriptor that made it, and its name there
    once it has one)."""

    __slots__ = ("dir_fd", "tmp", "fd")

    def __init__(self):
        self.dir_fd = None
        self.tmp = None
        self.fd = None

    def open_directory(self, path):
        """Holds the directory that holds `path` as the system resolves it."""
        with SigintHeld():
            self.dir_fd = _directory(path)

    def make(self, path):
        """Makes the new file in the held directory (see `_new_file`); the
        caller holds a Ctrl-C back, so that it is recorded here."""
        self.tmp, self.fd = _new_file(self.dir_fd, path)

    def settle(self, path, replace=True):
        """Gives the file its final permission bits and puts it on disk,
        through its descriptor. The bits are those of the file it replaces
        when this user owns that file (for a link, the file it leads to),
        else those a new file gets: a file another user put at `path` lends
        the output none of its bits. With `replace`, refuses, as before the
        write, what has meanwhile come to be at `path`; without, the file
        replaces nothing and gets a new file's bits."""
        earlier = _replaced_status(path) if replace else None
        if earlier is not None and earlier.st_uid == os.geteuid():
            bits = stat.S_IMODE(earlier.st_mode) & 0o777
        else:
            bits = _new_file_bits()
        os.fchmod(self.fd, bits)
        os.fsync(self.fd)

    def give_name(self, path):
        """Gives the file a fresh name in the output's directory, when it has
        none yet (a link to the file its descriptor holds, made only where no
        name is: another is picked where one is taken, _NAME_TRIES times at
        most)."""
        from talvorin._errors import Failed

        for _ in range(_NAME_TRIES):
            if self.tmp is not None:
                return
            name = _fresh_name()
            try:
                self._link(name)
            except FileExistsError:
                continue
            self.tmp = name
        if self.tmp is None:
            raise Failed(f"could not write {path}", _no_fresh_name())

    def _link(self, name):
        """Links the file its descriptor holds at `name` in the output's
        directory, where nothing is there (else FileExistsError)."""
        os.link(f"/proc/self/fd/{self.fd}", name, dst_dir_fd=self.dir_fd, follow_symlinks=True)

    def ours(self, name):
        """Whether `name` in the output's directory is the file."""
        try:
            return _same(os.lstat(name, dir_fd=self.dir_fd), os.fstat(self.fd))
        except OSError:
            return False

    def put_in_place(self, path, replace=True):
        """Puts the file at `path`'s name. With `replace`, it is given a
        temporary name and renamed over whatever is at `path`; without, it
        goes there only where nothing is, in one system call, or
        FileExistsError is raised: a file without a name is linked straight
        to `path`'s name; a named one is renamed with RENAME_NOREPLACE, or,
        where the file system cannot, linked to `path`'s name and its
        temporary name removed. A temporary name must still hold the file
        just before, and `path`'s name just after (another user of the
        directory may have swapped either for a link or a file of their
        own): raises `Failed` when not."""
        from talvorin._errors import Failed

        name = os.path.basename(path)
        if replace:
            self.give_name(path)
        if self.tmp is not None and not self.ours(self.tmp):
            raise Failed(f"could not write {path}",
                         f"the temporary file {self.tmp} was replaced by another before it could be renamed")
        if replace:
            os.replace(self.tmp, name, src_dir_fd=self.dir_fd, dst_dir_fd=self.dir_fd)
            self.tmp = None
        elif self.tmp is None:
            self._link(name)
        else:
            try:
                _rename_noreplace(self.dir_fd, self.tmp, name)
                self.tmp = None
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOSYS):
                    raise
                self._link(name)  # as atomic: it fails where the name is taken
                self.remove_name()
        if not self.ours(name):
            raise Failed(f"could not write {path}",
                         f"what the rename put at {path} is not the file ffmpeg wrote: it was replaced by another")

    def sync_directory(self):
        """Puts the output's directory (the rename) on disk."""
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=self.dir_fd)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def remove_name(self):
        """Removes the file's temporary name, if it has one, only while that
        name still holds it: what another put there is not the writer's to
        remove."""
        if self.tmp is not None:
            if self.ours(self.tmp):
                try:
                    os.unlink(self.tmp, dir_fd=self.dir_fd)
                except OSError:
                    pass  # gone already
            self.tmp = None

    def close_file(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def close_directory(self):
        if self.dir_fd is not None:
            os.close(self.dir_fd)
            self.dir_fd = None

    def discard(self, cleanup):
        """Has the ExitStack `cleanup` remove the file's temporary name, then
        close the file and the directory: each step done even when an
        interrupt cuts an earlier one short."""
        cleanup.callback(self.close_directory)
        cleanup.callback(self.close_file)
        cleanup.callback(self.remove_name)
