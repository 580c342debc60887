"""The Python names talvorin._open looks up only when a call runs.

_open reaches much of Python late: its own module-level names through
global(...) (so that a name Python replaced takes effect), other modules'
names through import_from(...) and py::module_::import(...).attr(...), and the
methods of the objects those give. A rename on either side breaks only when
that call runs, perhaps on a rare path no other test takes. LATE_NAMES is the
one list of them, by the source file under src/open that reaches them; one
test resolves each against the built package, and another reads the sources
so that a name added to the code but not to the list fails too.

An entry is "module:dotted.name", resolved as `from module import first`
followed by attribute reads ("module" alone: the import itself). Names of
talvorin._open are resolved on the module itself, as the code reads them:
tests replace some of them (_fcntl, _HELD, _SWEPT, the engines).
"""

import importlib

import pytest

from late_names_scan import OPEN_SRC, scan_sources, scan_text

_ENGINE_PROTOCOL = [
    f"{engine}.{method}"
    for engine in ("talvorin._open:_SessionEngine", "talvorin._open:_FixtureEngine",
                   "talvorin._marlith2:Marlith2Engine", "talvorin._o2u.engine:O2UEngine")
    for method in ("frames", "interrupt", "close")
]

# Every name a file reaches late. Entries marked "load" are read while the
# module loads (a rename fails the import at once); they are listed because
# the sources are read without telling the two apart.
LATE_NAMES = {
    "audio.cpp": [
        "numpy", "numpy:ascontiguousarray", "numpy:dtype", "numpy:generic", "numpy:ndarray",
        "os:PathLike",
        "talvorin._ffdecode", "talvorin._ffdecode:decode", "talvorin._ffdecode:Resampler",
        "talvorin._open:Failed", "talvorin._open:_AUDIO_STALL_S", "talvorin._open:_AUDIO_TOTAL_S",
        "talvorin._open:_AUDIO_MAX_BYTES", "talvorin._open:_SAMPLE_RATE",
    ],
    "avatar.cpp": [
        "os", "os:PathLike", "os:fsdecode",
        "talvorin.__main__:_write", "talvorin._live:Live", "_thread:start_new_thread", "threading:Thread",
        "talvorin._open:Failed", "talvorin._open:NotSupported",
        "talvorin._open:_SHORT_FRAC", "talvorin._open:_log.info",
        "talvorin._session:EngineFailed", "talvorin._session:EngineUnavailable",
        # The render's stats, and what it calls on whichever engine it drives.
        "talvorin._open:RenderStats.frames", "talvorin._open:RenderStats.render_seconds",
        "talvorin._open:RenderStats.render_fps",
        *_ENGINE_PROTOCOL,
    ],
    "cache_key.cpp": [
        "os", "os:environ.get", "os:fspath", "os:path.abspath", "os:path.join", "os.path:expanduser",
        "talvorin._open:_DEFAULT_CACHE_GB",
    ],
    "cache_locks.cpp": [
        "talvorin._open:_HELD", "talvorin._open:_fcntl",
        "talvorin._open:_fcntl.flock", "talvorin._open:_fcntl.LOCK_NB",
        # The lock kinds, passed to the one flock call by name.
        "talvorin._open:_fcntl.LOCK_SH", "talvorin._open:_fcntl.LOCK_EX",
    ],
    "cache_sweep.cpp": [
        "talvorin._open:_EVICT_MIN_IDLE_S", "talvorin._open:_cache_cap_bytes", "talvorin._open:_du",
        "talvorin._open:_fcntl", "talvorin._open:_in_use", "talvorin._open:_pid_alive",
    ],
    "clock.cpp": [
        "collections:namedtuple",  # load
        "talvorin._open:RenderStats",
        "talvorin._session:BYTES_PER_FRAME", "talvorin._session:FPS",
    ],
    "engines.cpp": [
        "os:getcwd", "os:path", "os:path.isabs", "os:path.join",
        "talvorin._errors:_Outdated",
        "talvorin._marlith2:Marlith2Engine",
        "talvorin._marlith2:_apple", "talvorin._marlith2:_apple.bundled_host",
        "talvorin._o2u.engine:O2UEngine", "talvorin._o2u.engine:O2UInvalid",
        "talvorin._o2u.engine:O2UUnavailable",
        "talvorin._open:Failed", "talvorin._open:InvalidAvatar", "talvorin._open:NotSupported",
        "talvorin._open:_FIXTURE", "talvorin._open:_LITERT", "talvorin._open:_SESSION",
        "talvorin._open:_UNIFIED",
        "talvorin._open:_FixtureEngine", "talvorin._open:_SessionEngine",
        "talvorin._open:_materialise", "talvorin._open:_unified_engine",
        "talvorin._session:AvatarOutdated", "talvorin._session:EngineFailed",
        "talvorin._session:EngineUnavailable",
    ],
    "fixture_engine.cpp": [
        "numpy",
        "os:path", "os:path.isdir", "os:path.join",
        "talvorin._core", "talvorin._core:EP_AUTO", "talvorin._core:Fixture", "talvorin._core:Runtime",
        "talvorin._core:Runtime.reset_stream", "talvorin._core:Runtime.push_audio",
        "talvorin._core:Runtime.ticks_available", "talvorin._core:Runtime.pull_frame",
        "talvorin._loader:NativeFixtureLoaderMixin",
        "talvorin._loader:NativeFixtureLoaderMixin._register_default_audio_encoder",
        "talvorin._open:InvalidAvatar",
        "talvorin._threads:ONDREL1", "talvorin._threads:default_threads",
    ],
    "generator.cpp": [
        "collections.abc:Generator.register",  # load
    ],
    "materialise.cpp": [
        "os:stat", "os.path:join",
        "talvorin._offline:unfold_qva",
        "talvorin._open:Failed", "talvorin._open:InvalidAvatar",
        "talvorin._open:_HELD.get", "talvorin._open:_HELD.pop",
        "talvorin._open:_EVICTION_WAIT_S", "talvorin._open:_SWEPT", "talvorin._open:_fcntl",
        "talvorin._open:_cache_root", "talvorin._open:_content_key",
        "talvorin._open:_hold", "talvorin._open:_sweep",
    ],
    "open.cpp": [
        "os:PathLike",
        "talvorin._core",
        "talvorin._open:InvalidAvatar", "talvorin._open:NotSupported",
        "talvorin._open:_CODE.fullmatch", "talvorin._open:_FIXTURE", "talvorin._open:_LITERT",
        "talvorin._open:_apple_host_bundled", "talvorin._open:_build_engine",
        "talvorin._open:_engine_of", "talvorin._open:_ondrel1_runtime_present",
        "talvorin._open:_open_engine",
        "talvorin._qva_engine:read_manifest", "talvorin._qva_engine:resolve_engine",
    ],
    "session_engine.cpp": [
        "builtins:open", "json:loads", "os:path.join",
        "talvorin._open:_QUIET", "talvorin._open:_materialise",
        "talvorin._session", "talvorin._session:FPS", "talvorin._session:Session",
        "talvorin._session:LE_UTT_IDLE", "talvorin._session:LE_UTT_SPEECH",
        "talvorin._session:Session.reset", "talvorin._session:Session.push",
        "talvorin._session:Session.pull", "talvorin._session:Session.end",
        "talvorin._session:Session.check_render", "talvorin._session:Session.close",
    ],
    "startup.cpp": [  # load, all of them
        "fcntl", "logging:getLogger", "os:environ", "os:environ.get", "re", "re:compile",
    ],
    "user_errors.cpp": [
        "talvorin._open:refuse",
    ],
    "user_errors.h": [
        "talvorin._open:AvatarError",
    ],
}

# Read where they are present, and an answer where they are not: not resolved
# here, only kept in step with the sources.
OPTIONAL_NAMES = {
    "open.cpp": ["talvorin._core:ENGINE_ONLY"],  # absent: the runtime renders
    "avatar.cpp": [  # getattr(engine, name, None) of the engine a render drives
        "<engine>.frames_per_second", "<engine>.stop_reason",
    ],
}


def resolve(entry):
    module, _, dotted = entry.partition(":")
    if not dotted:
        return importlib.import_module(module)
    first, *rest = dotted.split(".")
    obj = getattr(__import__(module, fromlist=[first]), first)
    for name in rest:
        obj = getattr(obj, name)
    return obj


def test_every_late_name_resolves_in_the_built_package():
    unresolved = []
    for source, entries in LATE_NAMES.items():
        for entry in entries:
            try:
                resolve(entry)
            except (ImportError, AttributeError) as e:
                unresolved.append(f"{source}: {entry}: {type(e).__name__}: {e}")
    assert not unresolved, "names _open reaches late that do not resolve:\n" + "\n".join(unresolved)


def _last_name(entry):
    return entry.rpartition(":")[2].rpartition(".")[2] or entry


def test_the_list_and_the_sources_name_the_same_late_names():
    scanned = scan_sources()
    missing = [f"{source}: {entry}" for source, found in sorted(scanned.items())
               for entry in sorted(found - set(LATE_NAMES.get(source, ())))]
    # An entry the scan cannot see (a method called on an object) must at
    # least still be named in its file.
    stale = []
    for table in (LATE_NAMES, OPTIONAL_NAMES):
        for source, entries in table.items():
            path = OPEN_SRC / source
            text = path.read_text(encoding="utf-8") if path.is_file() else ""
            for entry in entries:
                if entry not in scanned.get(source, ()) and f'"{_last_name(entry)}"' not in text:
                    stale.append(f"{source}: {entry}")
    assert not missing, "late names in the sources but not in LATE_NAMES:\n" + "\n".join(missing)
    assert not stale, "LATE_NAMES entries their file no longer reaches:\n" + "\n".join(stale)


@pytest.mark.parametrize("code, expected", [
    ('global("_A").attr("b")(x);', {"talvorin._open:_A.b"}),
    ('import_from("m.n", "X");', {"m.n:X"}),
    ('py::object v = py::module_::import("m");\n f(v.attr("a").attr("b"));', {"m", "m:a.b"}),
    ('py::object v = import_from("m", "C");\n v.attr("k")();', {"m:C", "m:C.k"}),
    ('x = py::module_::import("m").attr("f")(1);\n x.attr("g");', {"m:f"}),
    ('py::module_ v = import_module("m.n");\n v.attr("a");\n into_python(PyImport_ImportModule, "k");',
     {"m.n", "m.n:a", "k"}),
    ('raise_refused(\n    "Failed", msg);', {"talvorin._open:Failed"}),
    ('// global("_Gone")\n/* import_from("m", "Y") */ s = "//"; global("_B");',
     {"talvorin._open:_B"}),
])
def test_the_scan_reads_each_call_form(code, expected):
    assert scan_text(code) == expected
