// The video area: the MP4 of a speech file (POST /render) or of a typed
// text (POST /say), played in the page with a link to download it, and the
// line that says how far its render has come.

import { $, request, setState, showProblem } from "./ui.js";

const video = $("video");
const download = $("download");
const status = $("video-status");

let videoUrl = null;
let shownRequest = 0;  // the request whose video the area shows, or will: a later one replaces it
let pace = null;       // seconds of rendering per second of speech, as this page last saw it
let ticker = null;

// A render seen to take `renderSeconds` for `speechSeconds` of speech: the
// next video's expected time comes from it.
export function learnPace(renderSeconds, speechSeconds) {
  if (renderSeconds > 0 && speechSeconds > 0) pace = renderSeconds / speechSeconds;
}

// Empties the area: no video, no link, no line; a render still on its way
// is not shown when it comes.
export function clearVideo() {
  shownRequest += 1;
  clearInterval(ticker);
  ticker = null;
  if (videoUrl) URL.revokeObjectURL(videoUrl);
  videoUrl = null;
  video.removeAttribute("src");
  video.hidden = true;
  download.removeAttribute("href");
  download.hidden = true;
  status.textContent = "";
  delete document.body.dataset.video;
}

// The video of a speech file; `seconds` is the speech's length where the
// browser could read it (null where it could not).
export function renderFile(file, seconds) {
  const label = seconds === null ? "Rendering the video" : `Rendering the video of ${seconds.toFixed(1)} s of speech`;
  return render("/render", { body: file }, `${baseName(file.name)}.mp4`, label, seconds);
}

// The avatar saying `text`, played at once.
export async function sayText(text) {
  const headers = { "Content-Type": "text/plain; charset=utf-8" };
  if (await render("/say", { body: text, headers }, "speech.mp4", "Saying it", null)) {
    video.play().catch(() => { /* the browser plays nothing before a gesture: the controls are there */ });
  }
}

// Posts the request and shows the MP4 it answers; says how long it has
// taken meanwhile. Resolves whether the video is shown.
async function render(path, options, name, label, seconds) {
  clearVideo();
  const mine = shownRequest;
  const started = performance.now();
  const expected = seconds !== null && pace !== null ? `, about ${Math.max(1, Math.round(seconds * pace))} s expected` : "";
  const tick = () => {
    status.textContent = `${label}: ${Math.floor((performance.now() - started) / 1000)} s so far${expected}…`;
  };
  tick();
  ticker = setInterval(tick, 250);
  document.body.dataset.video = "rendering";
  try {
    const response = await request(path, { method: "POST", ...options });
    const blob = await response.blob();
    if (mine !== shownRequest) return false;
    if (seconds !== null) learnPace((performance.now() - started) / 1000, seconds);
    show(blob, name, response.headers.get("X-Talvorin-Frames"));
    return true;
  } catch (err) {
    if (mine !== shownRequest) return false;
    clearVideo();
    showProblem(err, "The video could not be made");
    document.body.dataset.video = "error";
    setState("error");
    return false;
  }
}

function show(blob, name, frames) {
  clearInterval(ticker);
  ticker = null;
  videoUrl = URL.createObjectURL(blob);
  video.src = videoUrl;
  video.hidden = false;
  download.href = videoUrl;
  download.download = name;
  download.hidden = false;
  status.textContent = frames ? `${frames} frames.` : "";
  document.body.dataset.video = "ready";
}

function baseName(name) {
  const dot = name.lastIndexOf(".");
  return (dot > 0 ? name.slice(0, dot) : name) || "speech";
}
