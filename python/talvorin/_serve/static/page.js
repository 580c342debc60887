// The server's page: the avatar at rest, then speaking a file or the
// microphone live over /live, and the MP4 of a file from POST /render.
"use strict";

(() => {
  const PCM_RATE = 16000;      // what /live takes: 16 kHz mono s16le
  const PIECE_SAMPLES = 1600;  // 100 ms of speech per message
  const TICK_MS = 50;          // how often a file's speech is fed
  const HOLD_SECONDS = 0.5;    // a file's speech starts this long after its first frame came

  const $ = (id) => document.getElementById(id);
  const view = $("view");
  const paint = view.getContext("2d");
  const fileInput = $("file");
  const drop = $("drop");
  const micButton = $("mic");
  const stopButton = $("stop");
  const videoButton = $("make-video");
  const video = $("video");
  const download = $("download");

  let avatar = null;     // GET /avatar's answer
  let audio = null;      // the AudioContext, made on the first gesture
  let worklet = null;    // the promise of the PCM worklet's module
  let session = null;    // the utterance in progress
  let speechFile = null; // the file the video button renders
  let videoUrl = null;

  // A message from the server ({"error", "cause"}), or one of the page's own.
  class Problem extends Error {
    constructor(message, detail) {
      super(message);
      this.detail = detail == null ? null : String(detail);
    }
  }

  function setState(state) {
    document.body.dataset.state = state;
  }

  function showError(message, detail) {
    $("error-message").textContent = message;
    $("error-cause").textContent = detail == null ? "" : detail;
    $("error").hidden = false;
  }

  function showProblem(err, fallback) {
    if (err instanceof Problem) showError(err.message, err.detail);
    else showError(fallback, err && err.message ? err.message : String(err));
  }

  function clearError() {
    $("error").hidden = true;
    $("error-message").textContent = "";
    $("error-cause").textContent = "";
  }

  // The progress line changes with every frame; a screen reader hears only
  // the lines given to announce.
  function say(progress, latency) {
    $("progress").textContent = progress;
    if (latency !== undefined) $("latency").textContent = latency;
  }

  function announce(line) {
    $("announce").textContent = line;
  }

  // What an HTTP answer that is not 2xx says: the server's JSON
  // {"error", "cause"} where it gave one, else its status and text.
  async function problemOf(response) {
    const text = await response.text().catch(() => "");
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === "string") return new Problem(body.error, body.cause);
    } catch (_) { /* not JSON */ }
    const status = `${response.status} ${response.statusText}`.trim();
    return new Problem(`The server answered ${status}`, text.trim() || null);
  }

  async function get(path) {
    let response;
    try {
      response = await fetch(path, { cache: "no-store" });
    } catch (err) {
      throw new Problem("The server could not be reached", err.message);
    }
    if (!response.ok) throw await problemOf(response);
    return response;
  }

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
    view.dataset.frame = label;
  }

  async function showAvatar() {
    try {
      avatar = await (await get("/avatar")).json();
      view.width = avatar.width;
      view.height = avatar.height;
      $("avatar-info").textContent =
        `${avatar.width} × ${avatar.height} pixels, ${avatar.frames_per_second} frames per second` +
        (avatar.family ? ` (${avatar.family})` : "");
      const still = await createImageBitmap(await (await get("/frame.jpg")).blob());
      draw(still, "rest");
      view.setAttribute("aria-label", "The avatar at rest");
      setState("ready");
    } catch (err) {
      $("avatar-info").textContent = "The avatar could not be shown.";
      showProblem(err, "The avatar could not be shown");
      setState("error");
    }
  }

  function expectedFrames(samples) {
    return Math.ceil((samples * avatar.frames_per_second) / PCM_RATE) + 1;
  }

  // One utterance over /live: sends PCM, shows each frame as it arrives (a
  // file's through its Presenter, in step with its speech), and keeps the
  // latency from a moment of speech, as it was sent, to its frame.
  class Live {
    constructor(kind) {
      this.kind = kind;           // "file" or "microphone"
      this.ws = null;
      this.frames = 0;
      this.expected = null;       // known once the speech's length is
      this.samplesSent = 0;
      this.speechStart = null;    // performance.now() of the speech's first sample
      this.latency = null;
      this.latencySum = 0;
      this.latencyCount = 0;
      this.shown = -1;
      this.painting = Promise.resolve();
      this.finished = false;
      this.ended = false;
      this.cleanups = [];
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
          if (!opened) {
            reject(event.reason
              ? new Problem(event.reason, null)
              : new Problem("The server refused the live connection", `close code ${event.code}`));
          } else {
            this.closed(event);
          }
        };
      });
    }

    isOpen() {
      return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
    }

    send(pcm) {
      if (!this.isOpen()) return;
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
      if (typeof data === "string") {
        this.text(data);
      } else {
        this.frame(data);
      }
    }

    frame(buffer) {
      if (buffer.byteLength < 4) return;
      const index = new DataView(buffer).getUint32(0, true);
      const arrived = performance.now();
      this.frames += 1;
      if (this.speechStart !== null) {
        const moment = this.speechStart + (index * 1000) / avatar.frames_per_second;
        this.latency = arrived - moment;
        this.latencySum += this.latency;
        this.latencyCount += 1;
      }
      const jpeg = new Blob([new Uint8Array(buffer, 4)], { type: "image/jpeg" });
      if (this.presenter) this.presenter.add(index, jpeg);
      else this.paint(index, jpeg);
      this.report();
    }

    paint(index, jpeg) {
      this.painting = this.painting
        .then(() => createImageBitmap(jpeg))
        .then((bitmap) => {
          if (index < this.shown) {
            bitmap.close();
            return;
          }
          this.shown = index;
          draw(bitmap, String(index));
        })
        .catch((err) => showError("A frame could not be shown", err.message));
    }

    report() {
      const of = this.expected === null ? "" : ` of ${this.expected}`;
      const latency = this.latency === null ? "" :
        `Latency from speech to frame: ${Math.round(this.latency)} ms` +
        ` (mean ${Math.round(this.latencySum / this.latencyCount)} ms)`;
      say(`Frame ${this.frames}${of}`, latency);
      if (this.latency !== null) $("latency").dataset.ms = String(Math.round(this.latency));
    }

    text(data) {
      let body;
      try {
        body = JSON.parse(data);
      } catch (_) {
        this.fail(new Problem("The server sent a message the page does not understand", data));
        return;
      }
      if (typeof body.error === "string") {
        this.fail(new Problem(body.error, body.cause));
      } else if (body.interrupted) {
        this.finish("stopped", `Stopped after ${body.frames} frames.`);
      } else if (typeof body.frames === "number") {
        const of = this.expected === null ? "" : ` of ${this.expected}`;
        const seconds = typeof body.render_seconds === "number"
          ? ` in ${body.render_seconds.toFixed(2)} s of rendering` : "";
        this.finish("done", `Done: ${body.frames}${of} frames${seconds}.`);
      }
    }

    finish(state, line) {
      if (this.finished) return;
      this.finished = true;
      // A finished utterance plays to its end; a stopped one stops here.
      if (state !== "done") this.stopInput();
      const shown = this.presenter && state === "done" ? this.presenter.drained() : Promise.resolve();
      shown.then(() => this.painting).then(() => {
        say(line);
        announce(line);
        if (session === this) {
          session = null;
          controlsIdle();
          setState(state);
        }
      });
      this.ws.close(1000);
    }

    fail(problem) {
      if (this.finished) return;
      this.finished = true;
      this.stopInput();
      showError(problem.message, problem.detail);
      if (this.isOpen()) this.ws.close(1000);
      if (session === this) {
        session = null;
        controlsIdle();
        setState("error");
      }
    }

    closed(event) {
      if (this.finished) return;
      this.fail(event.reason
        ? new Problem(event.reason, `close code ${event.code}`)
        : new Problem("The live connection closed before the speech was rendered", `close code ${event.code}`));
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

  // Plays a file's speech in step with its frames: the speech starts when
  // the first frame has come (held back a little for the frames after it,
  // which the avatar makes in bursts), and frame i is shown when the speech
  // is heard at i / fps; a frame that comes later than that is shown at once.
  class Presenter {
    constructor(live, buffer) {
      this.live = live;
      this.buffer = buffer;
      this.fps = avatar.frames_per_second;
      this.queue = [];       // frames that came, not yet due
      this.clock = null;     // seconds of the speech heard so far, once it plays
      this.player = null;
      this.timer = null;
      this.onDrained = null;
      this.stopped = false;
    }

    begin() {
      const ctx = audioContext();
      this.player = ctx.createBufferSource();
      this.player.buffer = this.buffer;
      this.player.connect(ctx.destination);
      document.body.dataset.speech = "playing";
      this.player.onended = () => {
        if (!this.stopped) document.body.dataset.speech = "ended";
      };
      if (ctx.state === "running") {
        const at = ctx.currentTime + HOLD_SECONDS;
        this.player.start(at);
        this.clock = () => ctx.currentTime - (ctx.outputLatency || 0) - at;
      } else {
        // No sound before a gesture: the frames keep the speech's pace alone.
        this.player.start();
        const at = performance.now() + HOLD_SECONDS * 1000;
        this.clock = () => (performance.now() - at) / 1000;
      }
    }

    add(index, jpeg) {
      if (this.stopped) return;
      if (this.clock === null) this.begin();
      this.queue.push({ index, jpeg });
      this.show();
    }

    show() {
      clearTimeout(this.timer);
      this.timer = null;
      const now = this.clock();
      let due = null;
      while (this.queue.length > 0 && this.queue[0].index / this.fps <= now) due = this.queue.shift();
      if (due) this.live.paint(due.index, due.jpeg);  // the latest due; any before it came too late
      if (this.queue.length > 0) {
        const wait = (this.queue[0].index / this.fps - now) * 1000;
        this.timer = setTimeout(() => this.show(), Math.max(0, wait));
      } else if (this.onDrained) {
        this.onDrained();
      }
    }

    // Resolves once every frame that came has been shown.
    drained() {
      if (this.queue.length === 0) return Promise.resolve();
      return new Promise((resolve) => {
        this.onDrained = resolve;
      });
    }

    stop() {
      this.stopped = true;
      if (this.player) document.body.dataset.speech = "stopped";
      clearTimeout(this.timer);
      this.queue = [];
      if (this.player) this.player.stop();
      if (this.onDrained) this.onDrained();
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

  async function speakFile(file) {
    leaveSession();
    clearError();
    speechFile = file;
    videoButton.disabled = false;
    setState("decoding");
    say(`Reading ${file.name}…`, "");
    const buffer = await decode(file);
    if (speechFile !== file) return;
    if (buffer === null) {
      // This browser cannot read it; the server reads more formats, and
      // where it cannot either, its message says why.
      say("This browser cannot play that file; the server renders its video instead.");
      await makeVideo();
      if (document.body.dataset.state === "decoding") setState("ready");
      return;
    }
    const pcm = await toPcm(buffer);
    if (speechFile !== file) return;

    const live = new Live("file");
    live.expected = expectedFrames(pcm.length);
    session = live;
    controlsBusy();
    try {
      await live.open();
    } catch (err) {
      if (session === live) {
        session = null;
        controlsIdle();
        showProblem(err, "The live connection failed");
        setState("error");
      }
      return;
    }
    if (session !== live) {
      live.abandon();
      return;
    }
    setState("live");
    say(`Frame 0 of ${live.expected}`, "");
    announce(`Speaking ${file.name}.`);

    // The speech is sent at its own pace, and plays in step with its frames.
    live.presenter = new Presenter(live, buffer);
    live.onStop(() => live.presenter.stop());

    const start = performance.now();
    live.speechStart = start;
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

  async function speakMicrophone() {
    leaveSession();
    clearError();
    const live = new Live("microphone");
    session = live;
    controlsBusy();
    micButton.setAttribute("aria-pressed", "true");
    setState("starting");
    say("Opening the microphone…", "");
    const ctx = audioContext();
    let stream = null;
    try {
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
        throw new Problem("This browser gives no microphone to this page",
          "the page needs a secure context (http://127.0.0.1 or localhost, or https)");
      }
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      if (session !== live) throw null;
      if (!worklet) worklet = ctx.audioWorklet.addModule("/static/pcm-worklet.js");
      await worklet;
      await live.open();
      if (session !== live) throw null;
    } catch (err) {
      if (stream) stream.getTracks().forEach((track) => track.stop());
      live.abandon();
      if (err === null || session !== live) return;
      session = null;
      controlsIdle();
      showProblem(err, "The microphone could not be opened");
      setState("error");
      return;
    }

    const source = ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(ctx, "talvorin-pcm", {
      processorOptions: { pieceSamples: PIECE_SAMPLES },
    });
    node.port.onmessage = (event) => {
      if (event.data.pcm) {
        const pcm = new Int16Array(event.data.pcm);
        if (live.speechStart === null) {
          live.speechStart = performance.now() - ((live.samplesSent + pcm.length) * 1000) / PCM_RATE;
        }
        live.send(pcm);
      } else if (event.data.flushed) {
        live.expected = expectedFrames(live.samplesSent);
        live.end();
        stopCapture();
        live.report();
      }
    };
    const stopCapture = () => {
      node.port.postMessage("stop");
      node.disconnect();
      source.disconnect();
      stream.getTracks().forEach((track) => track.stop());
    };
    live.onStop(stopCapture);
    live.stopSpeaking = () => node.port.postMessage("flush");
    source.connect(node);
    // The worklet writes nothing to its output; it reaches the destination
    // only so that the graph runs it.
    node.connect(ctx.destination);
    setState("live");
    say("Listening: speak now.", "");
    announce("Listening: speak now.");
  }

  function stop() {
    if (!session) return;
    stopButton.disabled = true;
    if (!session.isOpen()) {
      // Still starting: nothing has reached the server.
      leaveSession();
      say("Stopped.", "");
      setState("stopped");
      return;
    }
    if (session.kind === "microphone" && session.stopSpeaking && !session.ended) {
      // The frames of what was said still come; then the final count.
      session.stopSpeaking();
      say("Finishing the last frames…");
    } else {
      session.interrupt();
      session.stopInput();
    }
  }

  function baseName(name) {
    const dot = name.lastIndexOf(".");
    return (dot > 0 ? name.slice(0, dot) : name) || "speech";
  }

  async function makeVideo() {
    const file = speechFile;
    if (!file) return;
    videoButton.disabled = true;
    $("video-status").textContent = "Rendering the video…";
    document.body.dataset.video = "rendering";
    try {
      let response;
      try {
        response = await fetch("/render", { method: "POST", body: file });
      } catch (err) {
        throw new Problem("The server could not be reached", err.message);
      }
      if (!response.ok) throw await problemOf(response);
      const blob = await response.blob();
      if (file !== speechFile) return;
      if (videoUrl) URL.revokeObjectURL(videoUrl);
      videoUrl = URL.createObjectURL(blob);
      video.src = videoUrl;
      video.hidden = false;
      download.href = videoUrl;
      download.download = `${baseName(file.name)}.mp4`;
      download.hidden = false;
      const frames = response.headers.get("X-Talvorin-Frames");
      $("video-status").textContent = frames ? `${frames} frames.` : "";
      document.body.dataset.video = "ready";
    } catch (err) {
      $("video-status").textContent = "";
      showProblem(err, "The video could not be made");
      document.body.dataset.video = "error";
      setState("error");
    } finally {
      videoButton.disabled = speechFile === null;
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

  // Whatever goes wrong in the page is said in the page.
  window.addEventListener("unhandledrejection", (event) => {
    showProblem(event.reason, "Something went wrong in the page");
  });

  showAvatar();
})();
