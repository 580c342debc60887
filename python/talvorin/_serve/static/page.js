// The server's page: the avatar at rest, then speaking a file or the
// microphone live over /live; the MP4 of a file from POST /render, and of a
// typed text from POST /say.

import { $, Problem, announce, clearError, request, say, setState, showProblem } from "./ui.js";
import { Live, PCM_RATE, PIECE_SAMPLES, expectedFrames } from "./live.js";
import { clearVideo, learnPace, renderFile, sayText } from "./video.js";

const TICK_MS = 50;  // how often a file's speech is fed

const view = $("view");
const paint = view.getContext("2d");
const fileInput = $("file");
const drop = $("drop");
const micButton = $("mic");
const stopButton = $("stop");
const videoButton = $("make-video");

let avatar = null;        // GET /avatar's answer
let audio = null;         // the AudioContext, made on the first gesture
let worklet = null;       // the promise of the PCM worklet's module
let session = null;       // the utterance in progress
let speechFile = null;    // the file the video button renders
let speechSeconds = null; // its length, where the browser could read it

function audioContext() {
  if (!audio) audio = new AudioContext();
  if (audio.state === "suspended") audio.resume().catch(() => {});
  return audio;
}

// Browsers start sound only after a gesture: the first click or key on the
// page makes the context, so speech dropped onto the page later is heard.
for (const kind of ["pointerdown", "keydown"]) {
  document.addEventListener(kind, () => audioContext(), { capture: true });
}

function draw(bitmap, label) {
  paint.drawImage(bitmap, 0, 0, view.width, view.height);
  bitmap.close();
  view.dataset.frame = String(label);
}

async function showAvatar() {
  try {
    avatar = await (await request("/avatar")).json();
    view.width = avatar.width;
    view.height = avatar.height;
    $("avatar-info").textContent =
      `${avatar.width} × ${avatar.height} pixels, ${avatar.frames_per_second} frames per second` +
      (avatar.family ? ` (${avatar.family})` : "");
    const still = await createImageBitmap(await (await request("/frame.jpg")).blob());
    draw(still, "rest");
    view.setAttribute("aria-label", "The avatar at rest");
    setState("ready");
  } catch (err) {
    $("avatar-info").textContent = "The avatar could not be shown.";
    showProblem(err, "The avatar could not be shown");
    setState("error");
  }
}

function controlsBusy() {
  stopButton.disabled = false;
  micButton.disabled = true;
}

function controlsIdle() {
  stopButton.disabled = true;
  micButton.disabled = false;
  micButton.setAttribute("aria-pressed", "false");
}

function leaveSession() {
  if (session) {
    session.abandon();
    session = null;
  }
  controlsIdle();
}

// A new utterance, in place of any in progress.
function begin(kind) {
  leaveSession();
  clearError();
  const live = new Live(kind, avatar.frames_per_second, draw, (state, problem) => ended(live, state, problem));
  live.onWait = (waiting) => {
    if (session === live) setState(waiting ? "waiting" : "live");
  };
  session = live;
  controlsBusy();
  return live;
}

function ended(live, state, problem, fallback) {
  if (state === "done" && live.tally.renderSeconds !== null) {
    learnPace(live.tally.renderSeconds, live.samplesSent / PCM_RATE);
  }
  if (session !== live) return;
  session = null;
  controlsIdle();
  if (problem) showProblem(problem, fallback);
  setState(state);
}

async function decode(file) {
  const bytes = await file.arrayBuffer();
  try {
    return await audioContext().decodeAudioData(bytes);
  } catch (_) {
    return null;
  }
}

// The decoded speech as 16 kHz mono int16: an offline context at 16 kHz
// with one channel resamples it and mixes its channels down.
async function toPcm(buffer) {
  const length = Math.max(1, Math.ceil(buffer.duration * PCM_RATE));
  const offline = new OfflineAudioContext(1, length, PCM_RATE);
  const source = offline.createBufferSource();
  source.buffer = buffer;
  source.connect(offline.destination);
  source.start();
  const mono = (await offline.startRendering()).getChannelData(0);
  const pcm = new Int16Array(mono.length);
  for (let i = 0; i < mono.length; i++) {
    const s = Math.round(mono[i] * 32767);
    pcm[i] = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
  }
  return pcm;
}

// A file picked or dropped: spoken live where the browser reads it, else
// rendered by the server (which reads more formats, and says why where it
// cannot either).
async function speakFile(file) {
  leaveSession();
  clearError();
  clearVideo();
  speechFile = null;
  speechSeconds = null;
  videoButton.disabled = true;
  if (file.size === 0) {
    showProblem(new Problem("the audio file is empty", null, "bad_audio"));
    setState("error");
    return;
  }
  speechFile = file;
  videoButton.disabled = false;
  setState("decoding");
  say(`Reading ${file.name}…`, "");
  const buffer = await decode(file);
  if (speechFile !== file) return;
  if (buffer === null) {
    say("This browser cannot play that file; the server renders its video instead.");
    await makeVideo();
    if (document.body.dataset.state === "decoding") setState("ready");
    return;
  }
  speechSeconds = buffer.duration;
  const pcm = await toPcm(buffer);
  if (speechFile === file) await streamFile(file, buffer, pcm);
}

// Sends the file's speech at its own pace; it plays in step with its frames.
async function streamFile(file, buffer, pcm) {
  const live = begin("file");
  live.tally.expected = expectedFrames(pcm.length, avatar.frames_per_second);
  try {
    await live.open();
  } catch (err) {
    live.abandon();
    ended(live, "error", err, "The live connection failed");
    return;
  }
  if (session !== live) {
    live.abandon();
    return;
  }
  setState("live");
  say(`Frame 0 of ${live.tally.expected}`, "");
  announce(`Speaking ${file.name}.`);
  live.presenter.play(audioContext(), buffer);

  const start = performance.now();
  const feed = () => {
    // Everything due by now, plus the piece being spoken.
    const due = Math.min(pcm.length,
      Math.floor(((performance.now() - start) / 1000) * PCM_RATE) + PIECE_SAMPLES);
    while (live.samplesSent < due) {
      const from = live.samplesSent;
      live.send(pcm.subarray(from, Math.min(due, from + PIECE_SAMPLES)));
      if (live.samplesSent === from) return; // the connection is gone
    }
    if (live.samplesSent >= pcm.length) {
      clearInterval(timer);
      live.end();
    }
  };
  const timer = setInterval(feed, TICK_MS);
  live.onStop(() => clearInterval(timer));
  feed();
}

// The microphone, once the browser gives it: a Problem where it cannot.
async function microphone() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    throw new Problem("This browser gives no microphone to this page",
      "the page needs a secure context (http://127.0.0.1 or localhost, or https)");
  }
  return navigator.mediaDevices.getUserMedia({ audio: true });
}

async function speakMicrophone() {
  const live = begin("microphone");
  micButton.setAttribute("aria-pressed", "true");
  setState("starting");
  say("Opening the microphone…", "");
  const ctx = audioContext();
  let stream = null;
  let problem = null;
  try {
    stream = await microphone();
    if (!worklet) worklet = ctx.audioWorklet.addModule("/static/pcm-worklet.js");
    if (session === live) await worklet;
    if (session === live) await live.open();
  } catch (err) {
    problem = err;
  }
  if (problem !== null || session !== live) {
    // Failed, or left (Stop, or another utterance) while it started.
    if (stream) stream.getTracks().forEach((track) => track.stop());
    live.abandon();
    if (problem !== null) ended(live, "error", problem, "The microphone could not be opened");
    return;
  }
  capture(live, ctx, stream);
  setState("live");
  say("Listening: speak now.", "");
  announce("Listening: speak now.");
}

// Sends what the microphone hears, as the worklet makes it 16 kHz PCM.
function capture(live, ctx, stream) {
  const source = ctx.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(ctx, "talvorin-pcm", {
    processorOptions: { pieceSamples: PIECE_SAMPLES },
  });
  const stopCapture = () => {
    node.port.postMessage("stop");
    node.disconnect();
    source.disconnect();
    stream.getTracks().forEach((track) => track.stop());
  };
  node.port.onmessage = (event) => {
    if (event.data.pcm) {
      live.send(new Int16Array(event.data.pcm));
    } else if (event.data.flushed) {
      live.tally.expected = expectedFrames(live.samplesSent, avatar.frames_per_second);
      live.end();
      stopCapture();
      live.tally.report();
    }
  };
  live.onStop(stopCapture);
  live.stopSpeaking = () => node.port.postMessage("flush");
  source.connect(node);
  // The worklet writes nothing to its output; it reaches the destination
  // only so that the graph runs it.
  node.connect(ctx.destination);
}

function stop() {
  if (!session) return;
  stopButton.disabled = true;
  if (!session.isOpen()) {
    // Still starting: nothing has reached the server.
    leaveSession();
    say("Stopped.", "");
    setState("stopped");
  } else if (session.isWaiting()) {
    // Nothing rendered yet: the server gives up the place it holds.
    session.interrupt();
    session.stopInput();
    say("Stopping…", "");
  } else if (session.kind === "microphone" && session.stopSpeaking && !session.ended) {
    // The frames of what was said still come; then the final count.
    session.stopSpeaking();
    say("Finishing the last frames…");
  } else {
    session.interrupt();
    session.stopInput();
  }
}

async function makeVideo() {
  const file = speechFile;
  if (!file) return;
  videoButton.disabled = true;
  try {
    await renderFile(file, speechSeconds);
  } finally {
    videoButton.disabled = speechFile === null;
  }
}

async function sayTyped(event) {
  event.preventDefault();
  const text = $("text").value.trim();  // blank: the server says there is nothing to say
  clearError();
  $("say").disabled = true;
  try {
    await sayText(text);
  } finally {
    $("say").disabled = false;
  }
}

fileInput.addEventListener("change", () => {
  const file = fileInput.files && fileInput.files[0];
  if (file) speakFile(file);
});

// A file dropped anywhere on the page is spoken; the browser does not
// leave the page to open it.
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
document.addEventListener("dragleave", (event) => {
  if (event.relatedTarget === null) drop.classList.remove("over");
});
document.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  const files = event.dataTransfer && event.dataTransfer.files;
  if (!files || files.length === 0) return;
  try {
    fileInput.files = files;  // the picker names the file being spoken
  } catch (_) { /* a browser that keeps the picker's list to itself */ }
  speakFile(files[0]);
});

micButton.addEventListener("click", () => speakMicrophone());
stopButton.addEventListener("click", () => stop());
videoButton.addEventListener("click", () => makeVideo());
$("say-form").addEventListener("submit", sayTyped);

// Whatever goes wrong in the page is said in the page.
window.addEventListener("unhandledrejection", (event) => {
  showProblem(event.reason, "Something went wrong in the page");
});

showAvatar();
