// What the page shows besides the avatar: its state, the progress and
// latency lines, what a screen reader hears, and the errors; and the HTTP
// helpers that turn the server's answers into errors the page can show.

export const $ = (id) => document.getElementById(id);

// A message from the server ({"error", "cause", "type"}), or one of the
// page's own; `type` is the kind of error where the server said it.
export class Problem extends Error {
  constructor(message, detail, type) {
    super(message);
    this.detail = detail == null ? null : String(detail);
    this.type = typeof type === "string" ? type : null;
  }
}

// What each kind of error is, said above the server's own message. An
// error without a type, or of a type the page does not know, shows the
// message alone.
const KINDS = {
  bad_request: "The server does not take that request",
  bad_audio: "The audio cannot be used",
  forbidden: "The server refused this page",
  not_found: "The server does not have that",
  not_allowed: "The server does not take that request",
  timeout: "The upload was too slow",
  too_large: "Over this server's limit",
  unsupported_media: "The server does not take that kind of upload",
  too_many: "Too many uploads at once from this address",
  failed: "Something failed on the server, not in what was sent",
  busy: "No render slot is free",
  stopping: "The server is going away",
  no_room: "The server's disk is full",
};

export function setState(state) {
  document.body.dataset.state = state;
}

// The progress line changes with every frame; a screen reader hears only
// the lines given to announce.
export function say(progress, latency) {
  $("progress").textContent = progress;
  if (latency !== undefined) $("latency").textContent = latency;
}

export function announce(line) {
  $("announce").textContent = line;
}

export function showError(problem) {
  const kind = problem.type && Object.hasOwn(KINDS, problem.type) ? KINDS[problem.type] : "";
  $("error-kind").textContent = kind;
  $("error-message").textContent = problem.message;
  $("error-cause").textContent = problem.detail == null ? "" : problem.detail;
  if (problem.type) $("error").dataset.type = problem.type;
  else delete $("error").dataset.type;
  $("error").hidden = false;
}

// An error the page caught: the server's or the page's own as it is, and
// anything else under `fallback`, with what it said as the cause.
export function showProblem(err, fallback) {
  if (err instanceof Problem) showError(err);
  else showError(new Problem(fallback, err && err.message ? err.message : String(err)));
}

export function clearError() {
  $("error").hidden = true;
  delete $("error").dataset.type;
  for (const id of ["error-kind", "error-message", "error-cause"]) $(id).textContent = "";
}

// The server's error in a JSON body or a WebSocket message, or null when
// `body` is not one.
export function problemIn(body) {
  if (!body || typeof body.error !== "string") return null;
  return new Problem(body.error, body.cause, body.type);
}

// What an HTTP answer that is not 2xx says: the server's JSON error where
// it gave one, else its status and text.
export async function problemOf(response) {
  const text = await response.text().catch(() => "");
  try {
    const problem = problemIn(JSON.parse(text));
    if (problem) return problem;
  } catch (_) { /* not JSON */ }
  const status = `${response.status} ${response.statusText}`.trim();
  return new Problem(`The server answered ${status}`, text.trim() || null);
}

// fetch(), with a failure to reach the server and an answer that is not
// 2xx both thrown as a Problem.
export async function request(path, options) {
  let response;
  try {
    response = await fetch(path, { cache: "no-store", ...options });
  } catch (err) {
    throw new Problem("The server could not be reached", err.message);
  }
  if (!response.ok) throw await problemOf(response);
  return response;
}
