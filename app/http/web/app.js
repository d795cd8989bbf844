// The page of kelvro's HTTP API: the values of one unit polled every 500 ms and edited in
// place, the fault rules, the live traffic and a trend of ticked values. Plain JavaScript
// over the same-origin JSON API; nothing is fetched from anywhere else.
"use strict";

const POLL_MS = 500;
const FAULT_POLL_MS = 2000;
const TREND_MS = 5 * 60 * 1000;
const TRAFFIC_LINES = 500;
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b"];

const $ = (id) => document.getElementById(id);
const state = { units: [], unit: null, rows: new Map(), trend: new Map(), chart: null, editing: null };

function show(text, isError) {
  const status = $("status");
  status.textContent = text;
  status.className = isError ? "error" : "";
}

// fetch() with a JSON body; resolves to the reply's JSON or throws its one-line reason.
async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const reply = await fetch(path, options);
  const data = await reply.json().catch(() => ({}));
  if (!reply.ok) throw new Error(data.error || `${method} ${path}: ${reply.status}`);
  return data;
}

function element(tag, props, children) {
  const made = Object.assign(document.createElement(tag), props || {});
  for (const child of children || []) made.append(child);
  return made;
}

// ---- units -------------------------------------------------------------------------------

async function loadUnits() {
  const { units } = await api("GET", "/api/units");
  state.units = units;
  const select = $("unit");
  select.replaceChildren(...units.map((u) =>
    element("option", { value: u.unit, textContent: u.device ? `${u.unit} — ${u.device}` : `${u.unit}` })));
  // A model's first unit, else unit 1 rather than 0, which masters only broadcast to.
  const first = units.find((u) => u.model) || units.find((u) => u.unit > 0) || units[0];
  if (first) {
    select.value = first.unit;
    chooseUnit(first.unit);
  }
}

function currentUnit() {
  return state.units.find((u) => u.unit === state.unit);
}

function chooseUnit(unit) {
  state.unit = Number(unit);
  const info = currentUnit();
  $("device").textContent = info && info.model ? `${info.points} points, ${info.notation} addresses` : "no model: raw ranges";
  $("range-controls").hidden = !!(info && info.model);
  $("values-title").textContent = info && info.model ? "Points" : "Raw values";
  resetRows();
  poll();
}

// ---- values ------------------------------------------------------------------------------

// Rows of the values table as {key, name, address, value, raw, type, write(text)}.
async function readRows() {
  const info = currentUnit();
  if (!info) return [];
  if (info.model) {
    const { points } = await api("GET", `/api/units/${info.unit}/points`);
    return points.map((p) => ({
      key: p.name, name: p.name, address: p.address, value: p.value, raw: p.raw.join(" "),
      type: p.behaviour ? `${p.type} · ${p.behaviour}` : p.type,
      write: (text) => api("PUT", `/api/units/${info.unit}/points/${encodeURIComponent(p.name)}`,
                           { value: p.type === "string" ? text : Number(text) }),
    }));
  }
  const table = $("range-table").value;
  const address = Number($("range-address").value) || 0;
  const count = Math.min(Math.max(Number($("range-count").value) || 1, 1), 100);
  const data = await api("GET", `/api/units/${info.unit}/${table}?address=${address}&count=${count}`);
  return data.values.map((v, i) => ({
    key: `${table}:${address + i}`, name: "", address: String(address + i), value: v,
    raw: table.endsWith("registers") ? "0x" + v.toString(16).toUpperCase().padStart(4, "0") : String(v),
    type: table.replace("_", " "),
    write: (text) => api("PUT", `/api/units/${info.unit}/${table}`,
                         { address: address + i, values: [Number(text)] }),
  }));
}

function resetRows() {
  state.rows.clear();
  state.editing = null;
  $("values").tBodies[0].replaceChildren();
}

function formatValue(value) {
  if (typeof value === "number" && !Number.isInteger(value)) return String(Number(value.toPrecision(7)));
  return value === null ? "—" : String(value);
}

function addRow(row) {
  const trend = element("input", { type: "checkbox", title: "show in the trend" });
  trend.addEventListener("change", () => toggleTrend(row.key, trend.checked));
  const value = element("td", { className: "value", title: "click to edit" });
  value.addEventListener("click", () => startEdit(row.key));
  const cells = {
    tr: element("tr", {}, [
      element("td", {}, [trend]), element("td", { textContent: row.name }),
      element("td", { textContent: row.address }), value,
      element("td", { className: "raw" }), element("td", { className: "type" })]),
    value,
  };
  cells.tr.dataset.key = row.key;
  $("values").tBodies[0].append(cells.tr);
  return cells;
}

function showRows(rows) {
  const now = Date.now();
  for (const row of rows) {
    let entry = state.rows.get(row.key);
    if (!entry) {
      entry = { cells: addRow(row) };
      state.rows.set(row.key, entry);
    }
    const changed = entry.row !== undefined && entry.row.value !== row.value;
    entry.row = row;
    const [, , , valueCell, rawCell, typeCell] = entry.cells.tr.cells;
    if (state.editing !== row.key) valueCell.textContent = formatValue(row.value);
    valueCell.classList.toggle("changed", changed);
    rawCell.textContent = row.raw;
    typeCell.textContent = row.type;
    typeCell.title = row.type;
    if (typeof row.value === "number") recordTrend(row.key, now, row.value);
  }
}

function startEdit(key) {
  if (state.editing === key) return;
  const entry = state.rows.get(key);
  state.editing = key;
  const input = element("input", { value: String(entry.row.value ?? "") });
  entry.cells.value.replaceChildren(input);
  input.focus();
  input.select();
  const leave = () => {
    state.editing = null;
    entry.cells.value.textContent = formatValue(entry.row.value);
  };
  input.addEventListener("keydown", async (event) => {
    if (event.key === "Escape") leave();
    if (event.key !== "Enter") return;
    try {
      await entry.row.write(input.value);
      show(`${entry.row.name || entry.row.address} set to ${input.value}`, false);
      leave();
      poll();
    } catch (error) {
      show(error.message, true);
    }
  });
  input.addEventListener("blur", () => { if (state.editing === key) leave(); });
}

let polling = false;
async function poll() {
  if (polling || state.unit === null) return;
  polling = true;
  const unit = state.unit;
  try {
    const rows = await readRows();
    if (unit === state.unit) showRows(rows);
    drawTrend();
  } catch (error) {
    show(error.message, true);
  } finally {
    polling = false;
  }
}

// ---- trend -------------------------------------------------------------------------------

function recordTrend(key, time, value) {
  const samples = state.trend.get(key);
  if (!samples) return;
  samples.push({ time, value });
  while (samples.length && samples[0].time < time - TREND_MS) samples.shift();
}

function toggleTrend(key, on) {
  if (on) state.trend.set(key, []);
  else state.trend.delete(key);
  drawTrend();
}

function drawTrend() {
  if (window.chartMissing || typeof Chart === "undefined") return;
  const now = Date.now();
  const datasets = [...state.trend].map(([key, samples], i) => ({
    label: key, borderColor: COLOURS[i % COLOURS.length], borderWidth: 1.5, pointRadius: 0,
    data: samples.map((s) => ({ x: (s.time - now) / 1000, y: s.value })),
  }));
  if (!state.chart) {
    state.chart = new Chart($("trend"), {
      type: "line", data: { datasets },
      options: {
        animation: false, maintainAspectRatio: false, parsing: false,
        scales: { x: { type: "linear", max: 0,
                       title: { display: true, text: "seconds ago" } } },
        plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } } },
      },
    });
  } else {
    state.chart.data.datasets = datasets;
    state.chart.update("none");
  }
}

// ---- faults ------------------------------------------------------------------------------

async function loadFaults() {
  try {
    const { rules, delay_ms: delay } = await api("GET", "/api/faults");
    $("faults").replaceChildren(...rules.map(faultItem));
    if (!rules.length) $("faults").append(element("li", { className: "hint", textContent: "No rules." }));
    if (delay) $("faults").append(element("li", { className: "hint", textContent: `delay ${delay.min}-${delay.max} ms` }));
  } catch (error) {
    show(error.message, true);
  }
}

function faultItem(rule) {
  const box = element("input", { type: "checkbox", checked: rule.enabled, title: "rule in force" });
  box.addEventListener("change", () =>
    act(api("PUT", `/api/faults/${rule.number}`, { enabled: box.checked }), `rule ${rule.number} ${box.checked ? "on" : "off"}`));
  const remove = element("button", { type: "button", textContent: "Remove" });
  remove.addEventListener("click", () => act(api("DELETE", `/api/faults/${rule.number}`), `rule ${rule.number} removed`));
  return element("li", {}, [box, element("code", { textContent: `${rule.number}. ${rule.rule}` }),
    element("span", { className: "count", textContent: `fired ${rule.fired}/${rule.matched}` }), remove]);
}

async function act(request, done) {
  try {
    await request;
    show(done, false);
  } catch (error) {
    show(error.message, true);
  }
  loadFaults();
}

// ---- traffic -----------------------------------------------------------------------------

let stream = null;
function openTraffic() {
  if (stream) stream.close();
  const query = new URLSearchParams();
  for (const name of ["unit", "function", "event"]) {
    const value = $(`filter-${name}`).value.trim();
    if (value) query.set(name, value);
  }
  const text = query.toString();
  stream = new EventSource(text ? `/api/events?${text}` : "/api/events");
  stream.onmessage = (message) => {
    if ($("traffic-pause").checked) return;
    addTraffic(JSON.parse(message.data));
  };
  stream.addEventListener("dropped", (message) =>
    addTraffic({ event: "DROPPED", lost: message.data }));
  stream.onerror = () => show("traffic stream interrupted; retrying", true);
  stream.onopen = () => show("connected", false);
}

function addTraffic(line) {
  const list = $("traffic");
  // The connection's slot, transport and length say little to a person; the peer stays.
  const { time, event, transport, slot, length, ...rest } = line;
  const text = Object.entries(rest).map(([k, v]) => `${k}=${typeof v === "object" ? JSON.stringify(v) : v}`).join(" ");
  list.append(element("li", {}, [`${time || ""} `, element("span", { className: `event ${event}`, textContent: event }), text]));
  while (list.children.length > TRAFFIC_LINES) list.firstChild.remove();
  list.scrollTop = list.scrollHeight;
}

// ---- wiring ------------------------------------------------------------------------------

$("unit").addEventListener("change", (event) => chooseUnit(event.target.value));
for (const id of ["range-table", "range-address", "range-count"])
  $(id).addEventListener("change", () => { resetRows(); poll(); });
$("fault-add").addEventListener("submit", (event) => {
  event.preventDefault();
  const rule = $("fault-rule").value.trim();
  if (rule) act(api("POST", "/api/faults", { rule }).then(() => { $("fault-rule").value = ""; }), "rule added");
});
$("traffic-filter").addEventListener("submit", (event) => {
  event.preventDefault();
  openTraffic();
});
$("traffic-clear").addEventListener("click", () => $("traffic").replaceChildren());
$("chart-missing").hidden = !(window.chartMissing || typeof Chart === "undefined");

loadUnits().catch((error) => show(error.message, true));
loadFaults();
openTraffic();
setInterval(poll, POLL_MS);
setInterval(loadFaults, FAULT_POLL_MS);
