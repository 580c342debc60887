"""docs/livekit.md against what it describes: the agent file it shows is
examples/livekit_agent.py as it is, and the worker settings it names are
those of the LiveKit Agents installed."""

import inspect
import re
from pathlib import Path

from livekit.agents import AgentServer, JobProcess, WorkerOptions

import talvorin.livekit

REPO = Path(__file__).resolve().parents[3]
DOC = (REPO / "docs" / "livekit.md").read_text()
EXAMPLE = REPO / "examples" / "livekit_agent.py"


def test_the_guide_shows_the_example_agent_as_it_is():
    shown = re.search(r"^## The agent\n.*?^```python\n(.*?)^```", DOC, re.S | re.M).group(1)
    assert shown == EXAMPLE.read_text()
    compile(shown, str(EXAMPLE), "exec")
    for name in re.findall(r"from talvorin\.livekit import (.*)", shown)[0].split(", "):
        assert name in talvorin.livekit.__all__


def test_the_worker_settings_named_are_livekits():
    server = inspect.signature(AgentServer).parameters
    for name in ("setup_fnc", "load_fnc", "load_threshold", "num_idle_processes", "initialize_process_timeout"):
        assert name in server, name
    options = {f.name for f in WorkerOptions.__dataclass_fields__.values()}
    assert {"prewarm_fnc", "load_fnc", "load_threshold"} <= options
    assert "active_jobs" in dict(inspect.getmembers(AgentServer))
    assert "userdata" in dict(inspect.getmembers(JobProcess))
