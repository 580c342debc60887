"""Avatar loaders of the native runtime (a small stand-in for the real module)."""


class NativeFixtureLoaderMixin:
    _audio_encoder_registered = False

    @classmethod
    def _register_default_audio_encoder(cls):
        """Prepares the runtime's default audio encoder (once per process)."""
        NativeFixtureLoaderMixin._audio_encoder_registered = True
