"""Stand-in for the shared-encoder policy module that the render-stream host
imports at start-up. The real module belongs to the package's distribution;
this one only offers the names the host calls."""

SHARED_ENC_ID = "shared-enc"
