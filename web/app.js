// The demo web application: drives the note-taker through window.brevora and shows what it says.
"use strict";

const $ = (id) => document.getElementById(id);
const pages = { "/": "Brevora", "/scratchpad": "Scratchpad", "/login": "Anmelden" };

// What this page has received, for people and for the browser tests.
const demo = { events: [], answers: [] };
window.demo = demo;

function log(line) {
  $("log").textContent = line + "\n" + $("log").textContent;
}

function showState(state) {
  $("status").textContent = state.status + (state.error ? ": " + state.error : "");
  $("status").dataset.status = state.status;
  const list = $("transcript");
  list.replaceChildren(...state.segments.map(segmentItem));
}

function segmentItem(segment) {
  const item = document.createElement("li");
  item.className = segment.channel;
  const channel = document.createElement("span");
  channel.className = "channel";
  // The speaker where Brevora labels them ("others-2"), else the channel.
  channel.textContent = segment.speaker ?? segment.channel;
  if (segment.speaker) item.dataset.speaker = segment.speaker;
  item.append(channel, segment.text);
  return item;
}

function showProgress(progress) {
  const bar = $("download");
  if (progress.done) {
    bar.max = 1;
    bar.value = 1;
    $("download-text").textContent = progress.model + " bereit";
  } else if (progress.totalBytes) {
    bar.max = progress.totalBytes;
    bar.value = progress.downloadedBytes;
    $("download-text").textContent = `${(progress.downloadedBytes / 1e6).toFixed(1)} / ${(progress.totalBytes / 1e6).toFixed(1)} MB`;
  } else {
    bar.removeAttribute("value");
    $("download-text").textContent = "wird geladen…";
  }
}

// The page's own prompt for a meeting the native side noticed.
function offer(text, label, command) {
  $("meeting-text").textContent = text;
  $("meeting-action").textContent = label;
  $("meeting-action").onclick = () => {
    $("meeting").hidden = true;
    call(command, {}).catch(() => {});
  };
  $("meeting").hidden = false;
}

async function call(command, args) {
  try {
    const answer = await window.brevora.invoke(command, args);
    demo.answers.push({ command, ok: answer });
    log(`${command} → ${JSON.stringify(answer)}`);
    if (answer && typeof answer === "object" && "status" in answer) showState(answer);
    if (answer && typeof answer === "object" && "microphoneGranted" in answer)
      $("permission-state").textContent = `Mikrofon: ${answer.microphoneGranted}, Systemaudio: ${answer.systemAudioGranted}`;
    return answer;
  } catch (message) {
    demo.answers.push({ command, error: message });
    log(`${command} ✗ ${message}`);
    throw message;
  }
}
demo.call = call;

async function start() {
  $("page-title").textContent = pages[location.pathname] || "Brevora";
  for (const button of document.querySelectorAll("button[data-command]")) {
    button.addEventListener("click", () => {
      const args = button.dataset.command === "start_capture" && $("channel-id").value ? { channelId: $("channel-id").value } : {};
      call(button.dataset.command, args).catch(() => {});
    });
  }
  if (!window.brevora) {
    log("Kein Zugang zur App (window.brevora fehlt).");
    return;
  }
  const on = (event, handler) =>
    window.brevora.listen(event, ({ payload }) => {
      demo.events.push({ event, payload });
      handler(payload);
    });
  try {
    await Promise.all([
      on("capture:status", showState),
      on("transcript:segment", (segment) => $("transcript").append(segmentItem(segment))),
      on("capture:level", ({ channel, level }) => {
        $("level-" + channel).style.width = Math.min(100, Math.sqrt(level) * 100) + "%";
      }),
      on("model:download-progress", showProgress),
      on("model:failed", ({ model, error }) => log(`${model}: ${error}`)),
      on("deep-link:new-url", (links) => log("Link: " + links.join(", "))),
      on("meeting:detected", ({ application }) => offer(`${application} nutzt das Mikrofon.`, "Mitschrift starten", "start_capture")),
      on("meeting:ended", ({ application }) => offer(`${application} nutzt das Mikrofon nicht mehr.`, "Mitschrift beenden", "stop_capture")),
    ]);
    demo.listening = true;
    const links = await window.brevora.invoke("deep_link:get_current");
    if (links) log("Geöffnet mit: " + links.join(", "));
    await call("get_capture_state");
  } catch (message) {
    demo.refused = message;
    log("Abgelehnt: " + message);
  }
}

start();
