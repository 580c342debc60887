"""A LiveKit voice agent that speaks through a talvorin avatar rendered on
this machine (docs/livekit.md).

    pip install '.[livekit]' livekit-plugins-openai livekit-plugins-silero
    export LIVEKIT_URL=ws://127.0.0.1:7880 LIVEKIT_API_KEY=devkey LIVEKIT_API_SECRET=secret
    export OPENAI_API_KEY=...            # for the STT, LLM and TTS below: swap in your own
    python examples/livekit_agent.py dev

TALVORIN_AVATAR is the avatar's path (the demo's by default: `make demo`
makes it); TALVORIN_SESSIONS is how many sessions this worker takes at once
(see `make bench` for this machine's figure).
"""

import os

from livekit.agents import Agent, AgentServer, AgentSession, JobContext, JobProcess, cli
from livekit.plugins import openai, silero

from talvorin.livekit import AvatarSession, prewarm

AVATAR = os.environ.get("TALVORIN_AVATAR", "out/demo-avatar")
SESSIONS = int(os.environ.get("TALVORIN_SESSIONS", "4"))

open_avatar = prewarm(AVATAR)


def setup(proc: JobProcess) -> None:
    """Runs once in each job process, before a job comes: what takes time to load."""
    open_avatar(proc)
    proc.userdata["vad"] = silero.VAD.load()


def load(server: AgentServer) -> float:
    """The share of this worker's sessions in use: at 1.0 the server sends it no more."""
    return len(server.active_jobs) / SESSIONS


server = AgentServer(
    setup_fnc=setup,
    load_fnc=load,
    load_threshold=1.0,
    num_idle_processes=1,  # each waiting process holds an opened avatar
    initialize_process_timeout=60,  # room for a large avatar to open
)


@server.rtc_session()
async def entrypoint(ctx: JobContext) -> None:
    session = AgentSession(
        vad=ctx.proc.userdata["vad"],
        stt=openai.STT(),  # speech to text
        llm=openai.LLM(model="gpt-4o-mini"),  # the reply
        tts=openai.TTS(),  # its speech, which the avatar speaks
    )
    # Before session.start: the avatar becomes the session's audio output.
    await AvatarSession(AVATAR).start(session, room=ctx.room)
    await session.start(
        agent=Agent(instructions="You are a friendly assistant. Keep your answers short."),
        room=ctx.room,
    )
    await session.generate_reply(instructions="Greet the user and offer your help.")


if __name__ == "__main__":
    cli.run_app(server)
