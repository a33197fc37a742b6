// The casfax web page: logs in with the API token, shows the inbox with page thumbnails, the
// outbox and the log with the line's progress as it happens, opens a fax's pages, and sends
// faxes with a preview of their pages. Every text from a fax is set as text, never as markup.
// Keys work as in a mail client; "?" lists them.
"use strict";

const $ = (id) => document.getElementById(id);

const state = {
  csrf: null,
  view: "received",  // received, tasks, log, compose or reader
  queue: "received",  // the list the reader goes back to
  faxes: [],
  selected: 0,
  open: null,  // the fax the reader shows
  files: [],
  events: null,
  previewed: false,
};

const titles = { received: "Inbox", tasks: "Outbox", log: "Log" };
const kThumbnailWidth = 160;
const kPageWidth = 1200;
const kPreviewWidth = 300;

// --- talking to the server -------------------------------------------------------------------

class LoggedOut extends Error {}

async function api(path, options = {}) {
  const headers = options.headers || {};
  if (options.method && options.method !== "GET") headers["X-CSRF-Token"] = state.csrf;
  const response = await fetch(path, { ...options, headers, credentials: "same-origin" });
  if (response.status === 401) {
    loggedOut();
    throw new LoggedOut();
  }
  return response;
}

// The words of a refusal, with the manager's code when it gave one.
async function refusalOf(response) {
  try {
    const answer = await response.json();
    return answer.error + (answer.cas_error ? " (CAS " + answer.cas_error + ")" : "");
  } catch {
    return "the server answered " + response.status;
  }
}

function announce(text) {
  $("announce").textContent = text;
}

// --- small helpers for the page's elements --------------------------------------------------

function element(tag, properties = {}, children = []) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(properties)) {
    if (name === "text") made.textContent = value;
    else if (name === "className") made.className = value;
    else if (name.startsWith("on")) made.addEventListener(name.slice(2), value);
    else made.setAttribute(name, value);
  }
  for (const child of children) made.append(child);
  return made;
}

function pagesWord(count) {
  return count + (count === 1 ? " page" : " pages");
}

function pagesUrl(handle, query) {
  return "/api/faxes/" + handle + "/pages" + (query ? "?" + query : "");
}

// --- logging in and out ----------------------------------------------------------------------

function loggedOut() {
  state.csrf = null;
  if (state.events) state.events.close();
  state.events = null;
  for (const id of ["list", "reader", "compose"]) $(id).hidden = true;
  $("tabs").hidden = true;
  $("account").hidden = true;
  $("login").hidden = false;
  $("token").focus();
}

function loggedIn(csrf) {
  state.csrf = csrf;
  $("login").hidden = true;
  $("tabs").hidden = false;
  $("account").hidden = false;
  listen();
  refreshUnread();
  show(state.queue);
}

// --- live progress ---------------------------------------------------------------------------

function activityText(kind, data) {
  const fax = "Fax " + data.handle;
  switch (kind) {
    case "fax.queued":
      return fax + " to " + data.number + " is queued for " + data.when;
    case "fax.dialling":
      return fax + ": dialling " + data.number;
    case "fax.page":
      return fax + ": sending, " + data.pages_sent + " of " + pagesWord(data.pages) + " sent";
    case "fax.redial":
      return fax + ": dial " + data.dials + " of " + data.max_dials + " failed; next at " +
          data.next_dial;
    case "fax.completed":
      return fax + " to " + data.number + ": completed, " + pagesWord(data.pages);
    case "fax.failed":
      return fax + " to " + data.number + ": failed" + (data.reason ? " (" + data.reason + ")" : "");
    case "fax.received":
      return fax + " arrived" + (data.number ? " from " + data.number : "") + ", " +
          pagesWord(data.pages);
  }
  return fax + ": " + kind;
}

function listen() {
  if (state.events) state.events.close();
  state.events = new EventSource("/api/events");
  for (const kind of ["fax.queued", "fax.dialling", "fax.page", "fax.redial", "fax.completed",
                      "fax.failed", "fax.received"]) {
    state.events.addEventListener(kind, (event) => {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch {
        return;
      }
      const line = element("li", { text: activityText(kind, data), "data-kind": kind,
                                   "data-handle": String(data.handle) });
      const activity = $("activity");
      activity.prepend(line);
      while (activity.children.length > 50) activity.lastChild.remove();
      showProgress(data);
      if (kind === "fax.received") {
        refreshUnread();
        announce(activityText(kind, data));
      }
      if (kind === "fax.completed" || kind === "fax.failed") announce(activityText(kind, data));
      if (concerns(kind, data.handle)) scheduleRefresh();
    });
  }
}

// A page going out moves its row's bar at once; the list itself follows shortly after.
function showProgress(data) {
  if (data.pages_sent === undefined) return;
  const row = document.querySelector('#rows tr[data-handle="' + Number(data.handle) + '"]');
  if (!row) return;
  const bar = row.querySelector("progress");
  if (bar) {
    bar.max = Math.max(1, data.pages);
    bar.value = data.pages_sent;
  }
}

// Whether an event changes what is shown: the list of its queue, or the fax open.
function concerns(kind, handle) {
  if (state.view === "reader") return state.open && state.open.handle === handle;
  if (state.view === "received") return kind === "fax.received";
  if (state.view === "log") return kind === "fax.completed" || kind === "fax.failed";
  return state.view === "tasks";
}

let refreshTimer = null;
function scheduleRefresh() {
  if (refreshTimer) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    if (state.view in titles) refresh();
    else if (state.view === "reader" && state.open) openFax(state.open.handle, false);
  }, 250);
}

async function refreshUnread() {
  try {
    const response = await api("/api/faxes?queue=received&status=unread&limit=1");
    if (!response.ok) return;
    const unread = (await response.json()).total;
    const badge = $("unread");
    badge.hidden = unread === 0;
    badge.textContent = String(unread);
    badge.setAttribute("aria-label", unread + " unread");
  } catch (error) {
    if (!(error instanceof LoggedOut)) throw error;
  }
}

// --- the lists -------------------------------------------------------------------------------

function show(view) {
  state.view = view;
  if (view in titles) state.queue = view;
  for (const b of document.querySelectorAll("#tabs [data-view]")) {
    const current = b.dataset.view === view || (view === "reader" && b.dataset.view === state.queue);
    if (current) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  $("list").hidden = !(view in titles);
  $("reader").hidden = view !== "reader";
  $("compose").hidden = view !== "compose";
  if (view in titles) {
    $("list-title").textContent = titles[view];
    $("who").textContent = view === "received" ? "From" : "To";
    $("faxes").dataset.queue = view;
    document.title = titles[view] + " - casfax";
    refresh();
  } else if (view === "compose") {
    document.title = "Send a fax - casfax";
  }
}

function statusCell(fax) {
  const cell = element("td", { className: "col-status" });
  const words = element("span", { className: "status", text: fax.status_text });
  if (fax.status < 0) words.classList.add("failed");
  cell.append(words);
  if (fax.in_progress) {
    cell.append(element("progress", { max: String(Math.max(1, fax.pages)),
                                      value: String(fax.pages_sent),
                                      "aria-label": fax.pages_sent + " of " +
                                          pagesWord(fax.pages) + " sent" }));
  }
  return cell;
}

// The thumbnails of the rows shown, by handle: a list made again keeps them, so they are not
// fetched again, nor flicker.
let shownThumbnails = new Map();

function rowOf(fax, index) {
  const received = state.queue === "received";
  const row = element("tr", { "data-handle": String(fax.handle), tabindex: "-1",
                              onclick: () => { select(index); openFax(fax.handle, true); },
                              onkeydown: (event) => {
                                if (event.key === "Enter") {
                                  event.preventDefault();
                                  openFax(fax.handle, true);
                                }
                              } });
  const unread = received && fax.read === false;
  if (unread) row.classList.add("unread");
  const first = element("td", { className: "col-page" });
  if (received) {
    first.append(shownThumbnails.get(fax.handle) ||
                 element("img", { className: "thumbnail", loading: "lazy",
                                  alt: "page 1 of fax " + fax.handle,
                                  src: pagesUrl(fax.handle, "format=png&page=1&thumbnail=" +
                                                            kThumbnailWidth) }));
  } else {
    first.textContent = String(fax.handle);
  }
  const who = received ? fax.remote_csid || "unknown sender"
                       : fax.number + (fax.to ? " (" + fax.to + ")" : "");
  const number = element("td", { className: "col-number" });
  if (unread) number.append(element("span", { className: "dot", text: "Unread: " }));
  number.append(who);
  row.append(first, number, element("td", { className: "col-when", text: fax.when }),
             statusCell(fax), element("td", { className: "col-pages", text: String(fax.pages) }));
  return row;
}

async function refresh() {
  if (!state.csrf) return;
  const queue = state.queue;
  const filter = $("filter").value.trim();
  let response;
  try {
    response = await api("/api/faxes?queue=" + queue + "&limit=200" +
                         (filter ? "&number=" + encodeURIComponent(filter) : ""));
  } catch (error) {
    if (error instanceof LoggedOut) return;
    $("list-status").textContent = "The server cannot be reached.";
    return;
  }
  if (queue !== state.queue) return;  // another list was chosen meanwhile
  if (!response.ok) {
    $("list-status").textContent = "The list could not be read: " + await refusalOf(response);
    return;
  }
  const list = await response.json();
  const focused = document.activeElement && document.activeElement.closest("#rows tr");
  state.faxes = list.faxes;
  const rows = $("rows");
  shownThumbnails = new Map();
  for (const image of rows.querySelectorAll("img.thumbnail")) {
    shownThumbnails.set(Number(image.closest("tr").dataset.handle), image);
  }
  rows.replaceChildren(...list.faxes.map(rowOf));
  shownThumbnails = new Map();
  $("list-status").textContent = list.total === 0 ? "Nothing here."
      : list.total + (list.total === 1 ? " fax" : " faxes") +
        (list.total > list.faxes.length ? ", the latest " + list.faxes.length + " shown" : "");
  select(Math.min(state.selected, Math.max(0, list.faxes.length - 1)), Boolean(focused));
}

// The selected row is the one Tab reaches in the list, and j/k move it.
function select(index, focus = false) {
  const rows = $("rows").children;
  if (rows.length === 0) return;
  state.selected = Math.max(0, Math.min(index, rows.length - 1));
  for (let i = 0; i < rows.length; ++i) {
    rows[i].tabIndex = i === state.selected ? 0 : -1;
    rows[i].setAttribute("aria-selected", String(i === state.selected));
  }
  if (focus) rows[state.selected].focus();
}

// --- the reader ------------------------------------------------------------------------------

function fact(list, term, value) {
  if (value === undefined || value === null || value === "") return;
  list.append(element("dt", { text: term }), element("dd", { text: String(value) }));
}

async function openFax(handle, moveFocus) {
  let response;
  try {
    response = await api("/api/faxes/" + handle);
  } catch (error) {
    if (error instanceof LoggedOut) return;
    throw error;
  }
  if (!response.ok) {
    if (state.view === "reader") show(state.queue);
    $("list-status").textContent = "Fax " + handle + ": " + await refusalOf(response);
    return;
  }
  const fax = await response.json();
  const same = state.open && state.open.handle === fax.handle && state.view === "reader";
  state.open = fax;
  show("reader");
  const received = fax.queue === "received";
  $("reader-title").textContent = "Fax " + fax.handle +
      (received ? " from " + (fax.remote_csid || "an unknown sender") : " to " + fax.number);
  const facts = $("facts");
  facts.replaceChildren();
  fact(facts, "Queue", { received: "Inbox", tasks: "Outbox", log: "Log" }[fax.queue]);
  fact(facts, "Status", fax.status_text);
  fact(facts, received ? "Received" : "When", fax.when);
  fact(facts, "To", fax.to);
  fact(facts, "From", fax.from);
  fact(facts, "Pages", fax.in_progress ? fax.pages_sent + " of " + fax.pages + " sent"
                                       : fax.pages);
  fact(facts, "Resolution", fax.resolution);
  if (fax.session) {
    fact(facts, "Speed", fax.session.bit_rate ? fax.session.bit_rate + " bit/s" : "");
    fact(facts, "Call", fax.session.call_seconds + " s");
  }
  fact(facts, "Problem", fax.problem);
  $("download").hidden = !fax.has_pages;
  $("download").href = pagesUrl(fax.handle, "download");
  $("download").setAttribute("download", "fax-" + fax.handle + ".pdf");
  $("cancel").hidden = fax.queue !== "tasks";
  $("resend").hidden = fax.queue !== "log";
  $("reader-status").textContent = fax.has_pages ? "" : "This fax has no pages to show yet.";
  if (!same) {
    const pages = $("pages");
    pages.replaceChildren();
    const count = fax.has_pages ? fax.pages : 0;
    for (let page = 1; page <= count; ++page) {
      const image = element("img", {
        className: "page", alt: "Page " + page + " of " + count, tabindex: "0",
        src: pagesUrl(fax.handle, "format=png&page=" + page + "&thumbnail=" + kPageWidth) });
      const zoom = () => image.classList.toggle("zoomed");
      image.addEventListener("click", zoom);
      image.addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          zoom();
        }
      });
      // A page count the far end did not fill (a call cut short) leaves no empty frames.
      image.addEventListener("error", () => image.closest("figure").remove());
      pages.append(element("figure", {}, [
        image, element("figcaption", { text: "Page " + page + " of " + count })]));
    }
  }
  if (moveFocus) $("reader-title").focus();
  if (received && fax.read === false) {
    const marked = await api("/api/faxes/" + fax.handle + "/read", { method: "POST" });
    if (marked.ok) {
      fax.read = true;
      refreshUnread();
    }
  }
}

function back() {
  show(state.queue);
  // Focus goes back to the row the reader was opened from, once the list is there again.
  const handle = state.open && state.open.handle;
  const after = () => {
    const index = state.faxes.findIndex((f) => f.handle === handle);
    select(index < 0 ? state.selected : index, true);
  };
  setTimeout(after, 0);
  refresh().then(after);
}

async function act(path, options, words) {
  const response = await api(path, options);
  if (!response.ok) {
    $("reader-status").textContent = words + " failed: " + await refusalOf(response);
    return null;
  }
  return response;
}

async function deleteOpen() {
  const fax = state.open;
  if (!fax || !confirm("Delete fax " + fax.handle + " and its pages?")) return;
  if (await act("/api/faxes/" + fax.handle, { method: "DELETE" }, "Deleting")) {
    announce("Fax " + fax.handle + " deleted.");
    state.open = null;
    show(state.queue);
  }
}

// --- sending ---------------------------------------------------------------------------------

function addFiles(list) {
  for (const file of list) state.files.push(file);
  $("files").value = "";
  showChosen();
}

function showChosen() {
  const chosen = $("chosen");
  chosen.replaceChildren(...state.files.map((file, index) => element("li", {}, [
    file.name + " (" + Math.max(1, Math.round(file.size / 1024)) + " KiB) ",
    element("button", { type: "button", text: "Remove", "aria-label": "Remove " + file.name,
                        onclick: () => {
                          state.files.splice(index, 1);
                          showChosen();
                          $("files").focus();
                        } })])));
  stalePreview();
}

function stalePreview() {
  if (!state.previewed) return;
  state.previewed = false;
  $("preview-title").textContent = "The pages as they were before the last change";
}

function sendForm() {
  const form = new FormData();
  for (const file of state.files) form.append("file", file, file.name);
  form.append("to", $("numbers").value);
  if ($("to-name").value) form.append("to_name", $("to-name").value);
  if ($("from-name").value) form.append("from_name", $("from-name").value);
  if ($("cover").value.trim()) form.append("cover", $("cover").value);
  form.append("resolution", $("fine").checked ? "fine" : "standard");
  form.append("text_size", $("wide").checked ? "wide" : "normal");
  return form;
}

function needFiles() {
  if (state.files.length > 0) return false;
  $("send-result").textContent = "Choose or drop at least one document first.";
  $("files").focus();
  return true;
}

async function preview() {
  if (needFiles()) return;
  $("send-result").textContent = "Making the pages...";
  const response = await api("/api/preview?thumbnail=" + kPreviewWidth,
                             { method: "POST", body: sendForm() });
  if (!response.ok) {
    $("send-result").textContent = "No preview: " + await refusalOf(response);
    return;
  }
  const answer = await response.json();
  const box = $("preview");
  box.replaceChildren(...answer.thumbnails.map((png, index) => element("figure", {}, [
    element("img", { className: "preview-page", src: "data:" + answer.media_type + ";base64," + png,
                     alt: "Page " + (index + 1) + " of " + answer.pages }),
    element("figcaption", { text: "Page " + (index + 1) + " of " + answer.pages })])));
  state.previewed = true;
  $("preview-title").textContent = "The pages as they will be sent (" + pagesWord(answer.pages) +
      "; the line adds a header across the top of each)";
  $("preview-box").hidden = false;
  $("send-result").textContent = "The fax has " + pagesWord(answer.pages) + ".";
}

async function send(event) {
  event.preventDefault();
  if (needFiles()) return;
  $("send-button").disabled = true;
  $("send-result").textContent = "Sending...";
  try {
    const response = await api("/api/faxes", { method: "POST", body: sendForm() });
    const answer = await response.json();
    const made = (answer.faxes || []).map((f) => "fax " + f.handle + " to " + f.number + " (" +
                                                 pagesWord(f.pages) + ")").join(", ");
    if (!response.ok) {
      $("send-result").textContent = "Refused: " + answer.error +
          (answer.cas_error ? " (CAS " + answer.cas_error + ")" : "") +
          (made ? "; made before that: " + made : "");
      return;
    }
    $("send-result").textContent = "Queued: " + made + ".";
    announce("Queued: " + made + ".");
    $("compose").reset();
    state.files = [];
    showChosen();
    $("preview").replaceChildren();
    $("preview-box").hidden = true;
  } finally {
    $("send-button").disabled = false;
  }
}

// --- keys ------------------------------------------------------------------------------------

let goPending = false;
let goTimer = null;

function typing(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement ||
      target instanceof HTMLSelectElement || (target && target.isContentEditable);
}

function onKey(event) {
  if (!state.csrf || $("help").open || event.ctrlKey || event.metaKey || event.altKey) return;
  if (typing(event.target)) {
    if (event.key === "Escape" && event.target.id === "filter") event.target.blur();
    return;
  }
  const key = event.key;
  if (goPending) {
    goPending = false;
    clearTimeout(goTimer);
    const view = { i: "received", o: "tasks", l: "log" }[key];
    if (view) {
      event.preventDefault();
      show(view);
      refresh().then(() => select(0, true));
    }
    return;
  }
  const inList = state.view in titles;
  const inReader = state.view === "reader";
  const handled = () => event.preventDefault();
  switch (key) {
    case "g":
      goPending = true;
      goTimer = setTimeout(() => { goPending = false; }, 1500);
      return handled();
    case "j":
    case "k":
      if (!inList) return;
      select(state.selected + (key === "j" ? 1 : -1), true);
      return handled();
    case "o":
      if (!inList || state.faxes.length === 0) return;
      openFax(state.faxes[state.selected].handle, true);
      return handled();
    case "u":
    case "Escape":
      if (!inReader && state.view !== "compose") return;
      back();
      return handled();
    case "c":
      show("compose");
      $("files").focus();
      return handled();
    case "/":
      if (!inList) return;
      $("filter").focus();
      return handled();
    case "r":
      if (!inList) return;
      refresh();
      return handled();
    case "d":
      if (!inReader || $("download").hidden) return;
      $("download").click();
      return handled();
    case "#":
    case "Delete":
      if (inReader) deleteOpen();
      else if (inList && state.faxes.length > 0) {
        openFax(state.faxes[state.selected].handle, false).then(deleteOpen);
      } else return;
      return handled();
    case "?":
      $("help").showModal();
      return handled();
  }
}

// --- wiring ----------------------------------------------------------------------------------

document.addEventListener("DOMContentLoaded", async () => {
  $("login").addEventListener("submit", async (event) => {
    event.preventDefault();
    const response = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: $("token").value.trim() }),
      credentials: "same-origin",
    });
    $("token").value = "";
    if (!response.ok) {
      $("login-error").textContent = "That token is not the server's.";
      $("token").focus();
      return;
    }
    $("login-error").textContent = "";
    loggedIn((await response.json()).csrf);
  });
  for (const b of document.querySelectorAll("#tabs [data-view]")) {
    b.addEventListener("click", () => {
      show(b.dataset.view);
      if (b.dataset.view === "compose") $("files").focus();
    });
  }
  $("logout").addEventListener("click", async () => {
    await api("/api/logout", { method: "POST" }).catch(() => {});
    loggedOut();
  });
  $("help-button").addEventListener("click", () => $("help").showModal());
  $("help").querySelector("button").addEventListener("click", () => $("help").close());
  $("back").addEventListener("click", back);
  $("delete").addEventListener("click", deleteOpen);
  $("cancel").addEventListener("click", async () => {
    const fax = state.open;
    if (fax && await act("/api/faxes/" + fax.handle + "/cancel", { method: "POST" },
                         "Cancelling")) {
      announce("Fax " + fax.handle + " cancelled.");
      show(state.queue);
    }
  });
  $("resend").addEventListener("click", async () => {
    const fax = state.open;
    const response = fax && await act("/api/faxes/" + fax.handle + "/resend",
                                      { method: "POST" }, "Sending again");
    if (response) {
      const answer = await response.json();
      $("reader-status").textContent = "Queued again as fax " +
          answer.faxes.map((f) => f.handle).join(", ") + ".";
    }
  });
  let filterTimer = null;
  $("filter").addEventListener("input", () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(refresh, 200);
  });

  const drop = $("drop");
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    addFiles(event.dataTransfer.files);
  });
  $("files").addEventListener("change", () => addFiles($("files").files));
  for (const id of ["cover", "fine", "wide"]) $(id).addEventListener("input", stalePreview);
  $("preview-button").addEventListener("click", preview);
  $("compose").addEventListener("submit", send);
  document.addEventListener("keydown", onKey);

  // A session that is still open (the page was reloaded) goes on without a new login.
  const session = await fetch("/api/session", { credentials: "same-origin" });
  if (session.ok) loggedIn((await session.json()).csrf);
  else loggedOut();
});
