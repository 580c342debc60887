"""The marlith-2 model family (its render-stream host program lives here)."""
