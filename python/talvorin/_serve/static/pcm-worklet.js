// The microphone's audio, at the audio context's rate and with any number of
// channels, turned into 16 kHz mono signed 16-bit samples and posted to the
// page in pieces of about 100 ms (an ArrayBuffer of little-endian int16, the
// byte order of every machine a browser runs on).
//
// Resampling: each output sample is the input around its position weighed by
// a Hann-windowed sinc low-pass at 0.45 of the output rate, so speech keeps
// its band and what lies above 8 kHz does not fold back into it.

const OUT_RATE = 16000;
const TAPS = 16;      // kernel half-width, in output samples
const CUTOFF = 0.45;  // of the output rate

class PcmProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const opts = (options && options.processorOptions) || {};
    this.pieceSamples = opts.pieceSamples || 1600;
    this.step = sampleRate / OUT_RATE;  // input samples per output sample
    // Cut-off in cycles per input sample; below the input's own Nyquist too.
    this.fc = CUTOFF * Math.min(1, OUT_RATE / sampleRate);
    this.radius = Math.ceil(TAPS * Math.max(1, this.step));
    this.buf = new Float32Array(4096);
    this.len = this.radius;  // leading silence: the first output sits on the first input
    this.pos = this.radius;  // position of the next output sample in buf
    this.out = new Int16Array(this.pieceSamples);
    this.outLen = 0;
    this.running = true;
    this.port.onmessage = (event) => {
      if (event.data === "flush") {
        this.post();
        this.port.postMessage({ flushed: true });
      } else if (event.data === "stop") {
        this.running = false;
      }
    };
  }

  append(block, channels) {
    const n = block[0].length;
    if (this.len + n > this.buf.length) {
      const grown = new Float32Array(Math.max(this.buf.length * 2, this.len + n));
      grown.set(this.buf.subarray(0, this.len));
      this.buf = grown;
    }
    const into = this.buf;
    for (let i = 0; i < n; i++) {
      let sum = 0;
      for (let c = 0; c < channels; c++) sum += block[c][i];
      into[this.len + i] = sum / channels;
    }
    this.len += n;
  }

  kernel(x) {
    // x: distance in input samples; 0 outside the window.
    if (x <= -this.radius || x >= this.radius) return 0;
    const w = 0.5 + 0.5 * Math.cos(Math.PI * x / this.radius);
    const a = 2 * this.fc * x;
    const sinc = a === 0 ? 1 : Math.sin(Math.PI * a) / (Math.PI * a);
    return 2 * this.fc * sinc * w;
  }

  resample() {
    const r = this.radius;
    while (Math.floor(this.pos) + r < this.len) {
      const base = Math.floor(this.pos);
      const frac = this.pos - base;
      let y = 0;
      for (let k = -r + 1; k <= r; k++) y += this.buf[base + k] * this.kernel(k - frac);
      const s = Math.round(y * 32767);
      this.out[this.outLen++] = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
      if (this.outLen === this.pieceSamples) this.post();
      this.pos += this.step;
    }
    // Keep only what the next outputs still need.
    const drop = Math.floor(this.pos) - r + 1;
    if (drop > 0) {
      this.buf.copyWithin(0, drop, this.len);
      this.len -= drop;
      this.pos -= drop;
    }
  }

  post() {
    if (this.outLen === 0) return;
    const piece = this.out.slice(0, this.outLen);
    this.port.postMessage({ pcm: piece.buffer }, [piece.buffer]);
    this.outLen = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (input && input.length > 0) {
      this.append(input, input.length);
      this.resample();
    }
    return this.running;
  }
}

registerProcessor("talvorin-pcm", PcmProcessor);
