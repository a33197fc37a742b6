// The casfax web page: logs in with the API token, lists the queues with live progress, opens a
// received fax's pages and sends faxes. Every text from a fax is set as text, never as markup.
"use strict";

let csrf = null;
let queue = "received";
let events = null;

const $ = (id) => document.getElementById(id);

function show(ids) {
  for (const id of ["login", "list", "send"]) $(id).hidden = !ids.includes(id);
  $("tabs").hidden = ids.includes("login");
}

async function api(path, options = {}) {
  const headers = options.headers || {};
  if (options.method && options.method !== "GET") headers["X-CSRF-Token"] = csrf;
  const response = await fetch(path, { ...options, headers, credentials: "same-origin" });
  if (response.status === 401) {
    loggedOut();
    throw new Error("logged out");
  }
  return response;
}

function loggedOut() {
  csrf = null;
  if (events) events.close();
  events = null;
  show(["login"]);
  $("token").focus();
}

async function loggedIn(token) {
  csrf = token;
  events = new EventSource("/api/events");
  for (const kind of ["fax.queued", "fax.dialling", "fax.page", "fax.redial", "fax.completed",
                      "fax.failed", "fax.received"]) {
    events.addEventListener(kind, () => refresh());
  }
  choose(queue);
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function button(label, action) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.addEventListener("click", action);
  return b;
}

async function refresh() {
  if (!csrf) return;
  const response = await api("/api/faxes?queue=" + queue + "&limit=200");
  const list = await response.json();
  const rows = $("rows");
  rows.replaceChildren();
  $("list-status").textContent = list.total === 0 ? "Nothing here." : list.total + " faxes";
  for (const fax of list.faxes) {
    const row = document.createElement("tr");
    if (fax.read === false) row.className = "unread";
    const first = cell(row, "");
    if (queue === "received") {
      const image = document.createElement("img");
      image.className = "thumbnail";
      image.alt = "page 1 of fax " + fax.handle;
      image.src = "/api/faxes/" + fax.handle + "/pages?format=png&page=1&thumbnail=160";
      first.appendChild(image);
    } else {
      first.textContent = String(fax.handle);
    }
    cell(row, fax.when);
    cell(row, queue === "received" ? fax.remote_csid : fax.number);
    const status = cell(row, fax.in_progress
        ? fax.status_text + " " + fax.pages_sent + "/" + fax.pages : fax.status_text);
    if (fax.status < 0) status.className = "failed";
    cell(row, String(fax.pages));
    const actions = cell(row, "");
    if (queue !== "tasks") {
      actions.appendChild(button("Open", () => {
        window.open("/api/faxes/" + fax.handle + "/pages", "_blank", "noopener");
        if (fax.read === false) api("/api/faxes/" + fax.handle + "/read", { method: "POST" })
            .then(refresh);
      }));
    } else {
      actions.appendChild(button("Cancel", () =>
          api("/api/faxes/" + fax.handle + "/cancel", { method: "POST" }).then(refresh)));
    }
    rows.appendChild(row);
  }
}

function choose(name) {
  queue = name;
  for (const b of document.querySelectorAll("#tabs [data-queue]")) {
    b.setAttribute("aria-pressed", String(b.dataset.queue === name));
  }
  $("list-title").textContent = { received: "Inbox", tasks: "Outbox", log: "Log" }[name];
  show(["list"]);
  refresh();
}

document.addEventListener("DOMContentLoaded", async () => {
  $("login").addEventListener("submit", async (event) => {
    event.preventDefault();
    const response = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: $("token").value }),
      credentials: "same-origin",
    });
    $("token").value = "";
    if (!response.ok) {
      $("login-error").textContent = "That token is not the server's.";
      return;
    }
    $("login-error").textContent = "";
    loggedIn((await response.json()).csrf);
  });
  for (const b of document.querySelectorAll("#tabs [data-queue]")) {
    b.addEventListener("click", () => choose(b.dataset.queue));
  }
  $("compose").addEventListener("click", () => { show(["send"]); $("files").focus(); });
  $("logout").addEventListener("click", async () => {
    await api("/api/logout", { method: "POST" }).catch(() => {});
    loggedOut();
  });
  $("send").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = new FormData();
    for (const file of $("files").files) form.append("file", file, file.name);
    form.append("to", $("numbers").value);
    if ($("to-name").value) form.append("to_name", $("to-name").value);
    if ($("from-name").value) form.append("from_name", $("from-name").value);
    if ($("cover").value) form.append("cover", $("cover").value);
    form.append("resolution", $("fine").checked ? "fine" : "standard");
    const response = await api("/api/faxes", { method: "POST", body: form });
    const answer = await response.json();
    $("send-result").textContent = response.ok
        ? "Sent: " + answer.faxes.map((f) => "fax " + f.handle + " (" + f.pages + " pages)").join(", ")
        : "Refused: " + answer.error;
    if (response.ok) $("send").reset();
  });
  // A session that is still open (the page was reloaded) goes on without a new login.
  const session = await fetch("/api/session", { credentials: "same-origin" });
  if (session.ok) loggedIn((await session.json()).csrf);
  else loggedOut();
});
