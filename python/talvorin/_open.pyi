import os
from collections.abc import Generator, Iterable
from types import TracebackType
from typing import Literal, NamedTuple, overload

import numpy as np
import numpy.typing as npt

from talvorin._live import Live

# One piece of mono speech: bytes of signed 16-bit little-endian samples, the
# path of an audio file, or a one-channel NumPy array of int16 samples or of
# float32/float64 samples in [-1, 1]. Samples are at 16 kHz unless render's
# `sample_rate` says otherwise; a file carries its own rate.
_Piece = (
    bytes
    | bytearray
    | memoryview
    | str
    | os.PathLike[str]
    | npt.NDArray[np.int16]
    | npt.NDArray[np.float32]
    | npt.NDArray[np.float64]
)
# A whole clip, or a stream: an iterable of pieces, each taken when needed.
_Audio = _Piece | Iterable[_Piece]

# One RGB image, height x width x 3.
_Frame = npt.NDArray[np.uint8]

class RenderStats(NamedTuple):
    frames: int
    render_seconds: float
    render_fps: float

class Avatar:
    # The statistics of the last render whose frames ran out, or None.
    @property
    def render_stats(self) -> RenderStats | None: ...
    @overload
    def render(
        self, audio: _Audio, out_mp4: None = None, *, sample_rate: int = 16000
    ) -> Generator[_Frame, None, None]:
        """Yield the video frames for `audio`, or, with `out_mp4`, write them to an MP4.

        Without `out_mp4`, returns the frame iterator (nothing runs until the
        first frame is asked for). With `out_mp4`, writes H.264 video (MPEG-4
        Part 2 where ffmpeg has no libx264) plus the speech (when the audio is
        a file path) and returns the number of frames written.

        `sample_rate` is the samples per second of bytes and arrays (each
        piece of a stream too): at another rate than 16000 they are resampled
        to 16 kHz by FFmpeg's resampler, a stream's pieces as one signal.
        Audio files carry their own rate and ignore it. A rate that is not a
        positive int is refused at the call: TypeError (a bool too) or
        ValueError.

        Raises Failed (the avatar is released; "could not read that audio",
        with the file and the reason in `detail`; the render stopped or came
        out short; empty audio, or for some avatars audio without speech: "no
        frames came out of that render — ..."; another render of a marlith-2 avatar is still running; the MP4
        cannot be written), NotSupported (the engine cannot run here),
        FileNotFoundError (no audio file at that path), TypeError or ValueError
        (audio of a kind this does not take, such as bytes of odd length; for a
        piece of a stream, the render stops with Failed and this error as its
        `detail`).
        """
    @overload
    def render(
        self,
        audio: _Audio,
        out_mp4: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        *,
        sample_rate: int = 16000,
    ) -> int: ...
    def live(self, sample_rate: int = 16000, *, rest_frames: bool = False) -> Live:
        """Open a live render: push speech as it comes, take each frame as it is made.

        Returns a talvorin.Live over this avatar (see its docstring). Pushed
        audio at `sample_rate` (bytes of 16-bit samples or int16/float arrays)
        is resampled as render's is. With `rest_frames`, frames of the avatar
        at rest keep the video going at its frame rate while nobody speaks.

        Raises TypeError or ValueError for a `sample_rate` that is not a
        positive int, and Failed when the avatar is closed.
        """
    def __enter__(self) -> Avatar: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

def open(source: str | os.PathLike[str]) -> Avatar:
    """Open the avatar file (or avatar directory) at `source` on this machine.

    The avatar runs on this machine, and nothing is sent anywhere to make a
    frame: in your own process, or, for a marlith-2 avatar, in a helper process
    (the render-stream host) that open() starts and the avatar's release stops.

    Raises InvalidAvatar (the avatar cannot be found or is not usable; the
    cause is in `detail`), NotSupported (it cannot run on this machine) or
    Failed (something else went wrong).
    """
