"""The render server, `python -m talvorin serve AVATAR`: a web page, an HTTP
API (POST /render: speech in, MP4 out) and a WebSocket API (GET /live: PCM
in, frames out as they are made) on this machine. Its packages are the
`serve` extra: pip install 'talvorin[serve]'."""
