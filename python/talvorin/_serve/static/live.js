// One utterance over /live: sends 16 kHz mono int16 PCM, hands each frame
// to its Presenter as it comes, and says how far it is: waiting for a render
// slot, the frames so far, the latency, and how it ended.

import { Problem, announce, problemIn, say } from "./ui.js";
import { Presenter } from "./present.js";

export const PCM_RATE = 16000;      // what /live takes: 16 kHz mono s16le
export const PIECE_SAMPLES = 1600;  // 100 ms of speech per message

export function expectedFrames(samples, fps) {
  return Math.ceil((samples * fps) / PCM_RATE) + 1;
}

export class Live {
  // kind: "file" or "microphone"; fps: the avatar's; draw(bitmap, index)
  // paints a frame; onEnd(state, problem) is called once, as the utterance
  // ends ("done", "stopped" or "error"); onWait(true) whenever the server
  // says it waits for a slot, onWait(false) once it has one.
  constructor(kind, fps, draw, onEnd) {
    this.kind = kind;
    this.onEnd = onEnd;
    this.onWait = () => {};
    this.ws = null;
    this.samplesSent = 0;
    this.tally = new Tally();
    this.finished = false;
    this.ended = false;
    this.cleanups = [];
    this.presenter = new Presenter(fps, draw);
    this.presenter.onLatency = (ms) => this.tally.shown(ms);
    this.presenter.onError = (err) => this.fail(new Problem("A frame could not be shown", err.message));
    this.onStop(() => this.presenter.stop());
  }

  open() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/live`);
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    return new Promise((resolve, reject) => {
      let opened = false;
      ws.onopen = () => {
        opened = true;
        resolve();
      };
      ws.onmessage = (event) => this.message(event.data);
      ws.onclose = (event) => {
        if (!opened) reject(closeProblem(event, "The server refused the live connection", false));
        else if (!this.finished) this.fail(closeProblem(event, "The live connection closed before the speech was rendered", true));
      };
    });
  }

  isOpen() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  // Whether the server holds this utterance in its queue, no frame come yet.
  isWaiting() {
    return this.tally.place !== null;
  }

  send(pcm) {
    if (!this.isOpen()) return;
    if (this.presenter.speechStart === null) {
      // The speech's first sample, as it is sent: a moment ago, when it comes from the microphone.
      this.presenter.speechStart = performance.now() - (this.kind === "microphone" ? (pcm.length * 1000) / PCM_RATE : 0);
    }
    this.ws.send(pcm);
    this.samplesSent += pcm.length;
  }

  end() {
    if (this.ended || !this.isOpen()) return;
    this.ended = true;
    this.ws.send(JSON.stringify({ end: true }));
  }

  interrupt() {
    if (this.finished || !this.isOpen()) return;
    this.ended = true;
    this.ws.send(JSON.stringify({ interrupt: true }));
  }

  message(data) {
    if (this.finished) return;
    if (typeof data !== "string") {
      this.frame(data);
      return;
    }
    const body = parsed(data);
    if (typeof body.queued === "number") this.wait(body.queued);
    else if (problemIn(body)) this.fail(problemIn(body));
    else if (body.interrupted) this.finish("stopped", this.tally.stopped(body.frames));
    else if (typeof body.frames === "number") this.finish("done", this.tally.done(body.frames, body.render_seconds));
    else this.fail(new Problem("The server sent a message the page does not understand", data));
  }

  wait(place) {
    if (this.tally.frames > 0) return;
    this.tally.waiting(place);
    this.onWait(true);
  }

  frame(buffer) {
    if (buffer.byteLength < 4) return;
    const waited = this.isWaiting();
    const index = new DataView(buffer).getUint32(0, true);
    this.presenter.add(index, new Blob([new Uint8Array(buffer, 4)], { type: "image/jpeg" }));
    this.tally.frame();
    if (waited) this.onWait(false);
  }

  // A finished utterance shows its frames to the end; a stopped one stops here.
  finish(state, line) {
    if (this.finished) return;
    this.finished = true;
    if (state !== "done") this.stopInput();
    const shown = state === "done" ? this.presenter.drained() : Promise.resolve();
    shown.then(() => {
      say(line);
      announce(line);
      this.onEnd(state, null);
    });
    this.ws.close(1000);
  }

  fail(problem) {
    if (this.finished) return;
    this.finished = true;
    this.stopInput();
    if (this.isOpen()) this.ws.close(1000);
    this.onEnd("error", problem);
  }

  // Leave at once: the server ends the render as for any client that goes.
  abandon() {
    this.finished = true;
    this.stopInput();
    if (this.ws && this.ws.readyState <= WebSocket.OPEN) this.ws.close(1000);
  }

  onStop(fn) {
    this.cleanups.push(fn);
  }

  stopInput() {
    for (const fn of this.cleanups.splice(0)) {
      try {
        fn();
      } catch (_) { /* already stopped */ }
    }
  }
}

// A text message as an object: {} where it is not JSON's object.
function parsed(text) {
  try {
    const body = JSON.parse(text);
    return body && typeof body === "object" ? body : {};
  } catch (_) {
    return {};
  }
}

// Why the connection closed: the server's reason where it gave one.
function closeProblem(event, fallback, withCode) {
  const code = `close code ${event.code}`;
  if (!event.reason) return new Problem(fallback, code);
  return new Problem(event.reason, withCode ? code : null);
}

// The lines an utterance shows: its place in the queue while it waits, then
// the frames that came (of those expected, once the speech's length is
// known) and the latency of the last frame shown, then how it ended.
class Tally {
  constructor() {
    this.frames = 0;
    this.expected = null;
    this.latency = null;
    this.latencySum = 0;
    this.latencyCount = 0;
    this.place = null;          // the place in the server's queue, while it waits for a slot
    this.renderSeconds = null;  // the server's, once done
  }

  waiting(place) {
    const line = `Waiting for a free render slot: place ${place} in the queue.`;
    if (this.place === null) announce(line);
    this.place = place;
    say(line, "");
  }

  frame() {
    this.place = null;
    this.frames += 1;
    this.report();
  }

  shown(ms) {
    this.latency = ms;
    this.latencySum += ms;
    this.latencyCount += 1;
    this.report();
  }

  of() {
    return this.expected === null ? "" : ` of ${this.expected}`;
  }

  report() {
    const latency = this.latency === null ? "" :
      `Latency from speech to frame: ${Math.round(this.latency)} ms` +
      ` (mean ${Math.round(this.latencySum / this.latencyCount)} ms)`;
    say(`Frame ${this.frames}${this.of()}`, latency);
    if (this.latency !== null) document.getElementById("latency").dataset.ms = String(Math.round(this.latency));
  }

  stopped(frames) {
    return this.place !== null ? "Stopped while waiting for a free render slot." : `Stopped after ${frames} frames.`;
  }

  done(frames, renderSeconds) {
    if (typeof renderSeconds === "number") this.renderSeconds = renderSeconds;
    const seconds = typeof renderSeconds === "number" ? ` in ${renderSeconds.toFixed(2)} s of rendering` : "";
    return `Done: ${frames}${this.of()} frames${seconds}.`;
  }
}
