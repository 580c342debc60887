// Shows an utterance's frames at the avatar's frame rate, though the avatar
// makes them in bursts (a piece of speech at a time): the first frame is
// held for HOLD_SECONDS, for the frames after it to come, and frame i is
// shown i / fps later; a frame that comes after its moment is shown at
// once. A file's speech plays from that same moment, in step with its
// frames; the microphone's is not played back. Each frame shown gives the
// latency from its moment of speech, as it was sent, to its showing.

const HOLD_SECONDS = 0.5;

export class Presenter {
  // fps: the avatar's frames per second; draw(bitmap, index) paints a frame.
  constructor(fps, draw) {
    this.fps = fps;
    this.draw = draw;
    this.speech = null;    // {context, buffer}: the speech to play with the frames
    this.speechStart = null;  // performance.now() of the speech's first sample, as it was sent
    this.onLatency = () => {};  // called with each shown frame's latency, in ms
    this.onError = () => {};    // called with what kept a frame from being shown
    this.queue = [];       // frames that came, not yet due
    this.clock = null;     // seconds of the speech shown so far, once the first frame came
    this.player = null;
    this.timer = null;
    this.painting = Promise.resolve();
    this.shown = -1;
    this.onDrained = null;
    this.stopped = false;
  }

  // The speech plays from the moment of the first frame.
  play(context, buffer) {
    this.speech = { context, buffer };
  }

  begin() {
    const ctx = this.speech && this.speech.context;
    if (ctx) {
      this.player = ctx.createBufferSource();
      this.player.buffer = this.speech.buffer;
      this.player.connect(ctx.destination);
      document.body.dataset.speech = "playing";
      this.player.onended = () => {
        if (!this.stopped) document.body.dataset.speech = "ended";
      };
    }
    if (ctx && ctx.state === "running") {
      const at = ctx.currentTime + HOLD_SECONDS;
      this.player.start(at);
      this.clock = () => ctx.currentTime - (ctx.outputLatency || 0) - at;
    } else {
      // No speech to play, or no sound before a gesture: the frames keep
      // the speech's pace alone.
      if (this.player) this.player.start();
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
    if (due) this.paint(due.index, due.jpeg);  // the latest due; any before it came too late
    if (this.queue.length > 0) {
      const wait = (this.queue[0].index / this.fps - now) * 1000;
      this.timer = setTimeout(() => this.show(), Math.max(0, wait));
    } else if (this.onDrained) {
      this.onDrained();
    }
  }

  paint(index, jpeg) {
    if (this.speechStart !== null) {
      this.onLatency(performance.now() - (this.speechStart + (index * 1000) / this.fps));
    }
    this.painting = this.painting
      .then(() => createImageBitmap(jpeg))
      .then((bitmap) => {
        if (index < this.shown || this.stopped) {
          bitmap.close();
          return;
        }
        this.shown = index;
        this.draw(bitmap, index);
      })
      .catch((err) => this.onError(err));
  }

  // Resolves once every frame that came has been shown.
  drained() {
    const waiting = this.queue.length === 0 ? Promise.resolve() : new Promise((resolve) => {
      this.onDrained = resolve;
    });
    return waiting.then(() => this.painting);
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
