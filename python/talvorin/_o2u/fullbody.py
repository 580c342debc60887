"""The full-body module's pose tracker (a small stand-in for the real module).

`pose_T(x_s, kp)` takes the avatar's source keypoints and the (T, 21, 3)
float32 keypoints composed from rotation-only motion rows, and returns one
pose per row: the float64 (T, 3) translation of the keypoints' centroid
relative to the source keypoints' centroid.
"""

from __future__ import annotations

import numpy as np


def pose_T(x_s, kp):
    src = np.asarray(x_s, np.float64).reshape(-1, 3)
    rows = np.asarray(kp, np.float64).reshape(len(kp), -1, 3)
    return rows.mean(axis=1) - src.mean(axis=0)
