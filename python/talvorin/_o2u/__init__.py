"""The ondrel2-unified full-body model family."""
