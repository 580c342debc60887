import os
from collections.abc import Generator, Iterable
from types import TracebackType
from typing import Literal, NamedTuple, overload

import numpy as np
import numpy.typing as npt

# One piece of 16 kHz mono speech: bytes of signed 16-bit little-endian
# samples, the path of an audio file, or a one-channel NumPy array of int16
# samples or of float32/float64 samples in [-1, 1].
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
    def render(self, audio: _Audio, out_mp4: None = None) -> Generator[_Frame, None, None]: ...
    @overload
    def render(self, audio: _Audio, out_mp4: str | os.PathLike[str]) -> int: ...
    def __enter__(self) -> Avatar: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

def open(source: str | os.PathLike[str]) -> Avatar: ...
