// The node's page: five views over one event stream. Everything from the
// node is put on the page as text (textContent), never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const COLORS = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];

const app = {
  info: null,
  latest: null,
  history: { times: [], rates: {} },  // rates[index] = [per second, ...], one per sample
  charted: new Set(),                 // counter indices drawn on the rates chart
  messages: [],
  spectrum: null,                     // {name, from, to, data}
};

// --- Talking to dacqweb ----------------------------------------------------------

async function getJSON(path) {
  const r = await fetch(path, { cache: 'no-store' });
  const body = await r.json().catch(() => ({ error: r.statusText }));
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}

async function postJSON(path, body) {
  const token = $('token').value.trim();
  const r = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token },
    body: JSON.stringify(body),
  });
  const reply = await r.json().catch(() => ({ error: r.statusText }));
  return { ok: r.ok, status: r.status, body: reply };
}

function fmt(n) {
  if (typeof n !== 'number') return String(n);
  if (Math.abs(n) >= 1e6) return n.toExponential(3);
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// --- Pages -----------------------------------------------------------------------

function showPage() {
  const page = (location.hash || '#run').slice(1);
  for (const s of document.querySelectorAll('.page')) s.classList.toggle('active', s.id === 'page-' + page);
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('active', a.dataset.page === page);
  if (page === 'spectra') loadSpectra();
  if (page === 'messages') renderMessages();
}

// --- Run -------------------------------------------------------------------------

function counterLabel(c) { return c.name; }

function onStatus(s) {
  app.latest = s;
  const badge = $('state');
  const down = !s.exec.running;
  badge.textContent = down ? 'no exec' : s.state.name;
  badge.className = 'state ' + (down ? 'state-down' : 'state-' + s.state.name);
  $('exec-program').textContent = s.program || '(unknown)';
  $('exec-pid').textContent = String(s.exec.pid);
  $('exec-life').textContent = s.exec.life;
  $('exec-id').textContent = s.exec.id;
  $('exec-heartbeat').textContent = String(s.alive);
  $('exec-paused').textContent = s.paused === null ? '(not published)' : (s.paused ? 'yes' : 'no');
  $('exec-action').textContent = s.pending_action ? String(s.pending_action) : 'none';
  $('exec-run').textContent = s.run ? String(s.run) + (s.state.code === 2 ? ' (going)' : ' (the last run)') : 'none yet';

  const streams = $('streams').tBodies[0];
  streams.textContent = '';
  for (const st of s.streams) {
    const row = streams.insertRow();
    cell(row, st.stream);
    cell(row, st.enabled ? 'enabled' : 'disabled');
    cell(row, st.server ? st.server + ':' + st.port : '(no server)');
    cell(row, 'mode ' + st.mode);
    cell(row, st.connected === null ? '(connection not published)' : (st.connected ? 'connected' : 'not connected'));
  }

  // Actions the running program does not hold (flush, ack on the merger) are greyed.
  for (const b of document.querySelectorAll('button[data-programs]')) {
    b.disabled = s.program !== 'unknown' && !b.dataset.programs.split(' ').includes(s.program);
  }
  renderCounters(s);
  app.history.times.push(s.time);
  for (const c of s.counters) {
    (app.history.rates[c.index] = app.history.rates[c.index] || []).push(c.rate);
  }
  trimHistory();
  drawRates();
}

function trimHistory() {
  const span = app.info ? app.info.history : 600;
  const h = app.history;
  const newest = h.times[h.times.length - 1];
  let cut = 0;
  while (cut < h.times.length && h.times[cut] < newest - span) cut++;
  if (cut === 0) return;
  h.times.splice(0, cut);
  for (const k of Object.keys(h.rates)) h.rates[k].splice(0, Math.max(0, h.rates[k].length - h.times.length));
}

function renderCounters(s) {
  const all = $('all-counters').checked;
  const body = $('counters').tBodies[0];
  // Error counts show once they count something, or on asking for all.
  const shown = s.counters.filter((c) => all || !c.rare || c.value !== 0);
  if (body.rows.length !== shown.length || body.dataset.all !== String(all)) {
    body.textContent = '';
    body.dataset.all = String(all);
    for (const c of shown) {
      const row = body.insertRow();
      row.dataset.index = c.index;
      cell(row, String(c.index), 'num');
      cell(row, counterLabel(c));
      cell(row, '', 'num').id = 'counter-' + c.index;
      cell(row, '', 'num').id = 'rate-' + c.index;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = app.charted.has(c.index);
      box.addEventListener('change', () => {
        if (box.checked) app.charted.add(c.index); else app.charted.delete(c.index);
        drawRates();
      });
      row.insertCell().appendChild(box);
    }
  }
  for (const c of shown) {
    $('counter-' + c.index).textContent = String(c.value);
    $('rate-' + c.index).textContent = fmt(c.rate);
  }
}

function drawRates() {
  const canvas = $('rates');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, pad = 50;
  ctx.clearRect(0, 0, w, h);
  const times = app.history.times;
  const legend = $('rates-legend');
  legend.textContent = '';
  if (times.length < 2) return;
  const series = [...app.charted].map((i, k) => ({ i, color: COLORS[k % COLORS.length], data: app.history.rates[i] || [] }));
  let max = 1;
  for (const s of series) for (const v of s.data) max = Math.max(max, v);
  const t0 = times[0], t1 = times[times.length - 1];
  const x = (t) => pad + (w - pad - 10) * (t1 === t0 ? 1 : (t - t0) / (t1 - t0));
  const y = (v) => h - 20 - (h - 30) * (v / max);
  ctx.strokeStyle = '#ccc';
  ctx.fillStyle = '#555';
  ctx.font = '11px sans-serif';
  ctx.beginPath();
  ctx.moveTo(pad, 10); ctx.lineTo(pad, h - 20); ctx.lineTo(w - 10, h - 20);
  ctx.stroke();
  ctx.fillText(fmt(max), 2, 14);
  ctx.fillText('0', pad - 12, h - 20);
  ctx.fillText(Math.round(t1 - t0) + ' s', w - 40, h - 5);
  for (const s of series) {
    ctx.strokeStyle = s.color;
    ctx.beginPath();
    const offset = times.length - s.data.length;
    s.data.forEach((v, k) => {
      const px = x(times[k + offset]), py = y(v);
      if (k === 0) ctx.moveTo(px, py); else ctx.lineTo(px, py);
    });
    ctx.stroke();
    const label = document.createElement('span');
    const swatch = document.createElement('i');
    swatch.style.background = s.color;
    label.appendChild(swatch);
    const c = app.latest && app.latest.counters[s.i];
    label.appendChild(document.createTextNode(c ? counterLabel(c) : String(s.i)));
    legend.appendChild(label);
  }
}

async function loadHistory() {
  const h = await getJSON('/api/history');
  app.history.times = h.times;
  app.history.rates = {};
  for (const [k, v] of Object.entries(h.rates)) app.history.rates[k] = v;
  const named = Object.keys(h.rates).map(Number);
  for (const i of named.slice(0, 3)) app.charted.add(i);
  $('history-span').textContent = Math.round(app.info.history / 60) + ' min';
}

// --- Actions ---------------------------------------------------------------------

async function act(action, text, outcome) {
  const body = { action };
  if (text !== undefined) body.text = text;
  outcome.className = 'outcome';
  outcome.textContent = action + ' …';
  const r = await postJSON('/api/control', body);
  const b = r.body;
  const ok = r.ok && b.ok !== false;
  outcome.className = 'outcome ' + (ok ? 'ok' : 'bad');
  outcome.textContent = action + ': ' + (b.message || b.error || (ok ? 'done' : 'failed'));
  const row = $('control-log').tBodies[0].insertRow(0);
  cell(row, new Date().toLocaleTimeString());
  cell(row, action + (text ? ' ' + text : ''));
  cell(row, b.message || b.error || '');
  cell(row, b.state ? b.state.name : '');
  return r;
}

function setupActions() {
  for (const b of document.querySelectorAll('#page-run button[data-action]')) {
    const known = app.info.actions.find((a) => a.name === b.dataset.action);
    if (known) b.dataset.programs = known.programs.join(' ');
    b.addEventListener('click', () => act(b.dataset.action, undefined, $('run-outcome')));
  }
  const box = $('control-actions');
  for (const a of app.info.actions) {
    const b = document.createElement('button');
    b.textContent = a.name;
    b.title = 'SIGUSR' + a.table + ' action ' + a.code;
    b.id = 'ctl-' + a.name;
    b.dataset.programs = a.programs.join(' ');
    b.addEventListener('click', () => act(a.name, a.text ? $('control-text').value : undefined, $('run-outcome')));
    box.appendChild(b);
  }
}

// --- Spectra ---------------------------------------------------------------------

async function loadSpectra() {
  let list;
  try {
    list = (await getJSON('/api/spectra')).spectra;
  } catch (e) {
    $('spectra-empty').textContent = e.message;
    return;
  }
  const body = $('spectra').tBodies[0];
  body.textContent = '';
  $('spectra-empty').textContent = list.length ? '' : 'No spectrum is registered on this node.';
  for (const s of list) {
    const row = body.insertRow();
    row.dataset.name = s.name;
    cell(row, s.name);
    cell(row, String(s.channels), 'num');
    cell(row, s.mapped ? String(s.total) : '(cannot be mapped)', 'num');
    const b = document.createElement('button');
    b.textContent = 'view';
    b.className = 'small view-spectrum';
    b.addEventListener('click', () => openSpectrum(s.name));
    row.insertCell().appendChild(b);
  }
}

function openSpectrum(name) {
  app.spectrum = { name, from: null, to: null, data: null };
  $('spectrum-card').hidden = false;
  $('spectrum-title').textContent = name;
  refreshSpectrum();
}

async function refreshSpectrum() {
  const sp = app.spectrum;
  if (!sp) return;
  const canvas = $('spectrum');
  let q = '/api/spectrum?name=' + encodeURIComponent(sp.name) + '&bins=' + Math.min(4096, canvas.width - 60);
  if (sp.from !== null) q += '&from=' + sp.from + '&to=' + sp.to;
  try {
    sp.data = await getJSON(q);
  } catch (e) {
    $('spectrum-info').textContent = e.message;
    return;
  }
  if (sp !== app.spectrum) return;
  $('spectrum-info').textContent = 'channels ' + sp.data.from + '–' + sp.data.to + ' of ' + sp.data.channels +
    ', ' + sp.data.total + ' counts in all';
  $('spectrum-info').dataset.total = String(sp.data.total);
  const row = document.querySelector('#spectra tr[data-name="' + CSS.escape(sp.name) + '"]');
  if (row) row.cells[2].textContent = String(sp.data.total);
  drawSpectrum();
}

function drawSpectrum() {
  const sp = app.spectrum;
  if (!sp || !sp.data) return;
  const canvas = $('spectrum');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = 55, bottom = 20;
  const log = $('spectrum-log').checked;
  const bins = sp.data.bins;
  ctx.clearRect(0, 0, w, h);
  let max = 1;
  for (const v of bins) max = Math.max(max, v);
  const scale = (v) => (log ? (v > 0 ? Math.log10(v) + 1 : 0) / (Math.log10(max) + 1) : v / max);
  const bw = (w - left - 5) / bins.length;
  ctx.fillStyle = '#2563eb';
  bins.forEach((v, k) => {
    const bh = (h - bottom - 10) * scale(v);
    ctx.fillRect(left + k * bw, h - bottom - bh, Math.max(1, bw), bh);
  });
  ctx.fillStyle = '#555';
  ctx.font = '11px sans-serif';
  ctx.fillText(fmt(max), 2, 14);
  ctx.fillText(log ? '1' : '0', 2, h - bottom);
  ctx.fillText(String(sp.data.from), left, h - 5);
  ctx.fillText(String(sp.data.to), w - 50, h - 5);
  if (sp.drag) {
    ctx.fillStyle = '#f59e0b44';
    const a = Math.min(sp.drag.a, sp.drag.b), b = Math.max(sp.drag.a, sp.drag.b);
    ctx.fillRect(a, 0, b - a, h);
  }
}

function channelAt(px) {
  const d = app.spectrum.data;
  const canvas = $('spectrum');
  const frac = Math.min(1, Math.max(0, (px - 55) / (canvas.width - 60)));
  return Math.round(d.from + frac * (d.to - d.from));
}

function setupSpectrum() {
  const canvas = $('spectrum');
  const toCanvas = (e) => (e.offsetX * canvas.width) / canvas.clientWidth;
  canvas.addEventListener('mousedown', (e) => {
    if (app.spectrum && app.spectrum.data) app.spectrum.drag = { a: toCanvas(e), b: toCanvas(e) };
  });
  canvas.addEventListener('mousemove', (e) => {
    if (app.spectrum && app.spectrum.drag) { app.spectrum.drag.b = toCanvas(e); drawSpectrum(); }
  });
  canvas.addEventListener('mouseup', () => {
    const sp = app.spectrum;
    if (!sp || !sp.drag) return;
    const a = channelAt(Math.min(sp.drag.a, sp.drag.b)), b = channelAt(Math.max(sp.drag.a, sp.drag.b));
    sp.drag = null;
    if (b > a) { sp.from = a; sp.to = b; $('spectrum-from').value = a; $('spectrum-to').value = b; }
    refreshSpectrum();
  });
  $('spectrum-zoom').addEventListener('click', () => {
    const sp = app.spectrum;
    if (!sp) return;
    sp.from = Number($('spectrum-from').value);
    sp.to = Number($('spectrum-to').value);
    refreshSpectrum();
  });
  $('spectrum-unzoom').addEventListener('click', () => {
    if (!app.spectrum) return;
    app.spectrum.from = app.spectrum.to = null;
    refreshSpectrum();
  });
  $('spectrum-log').addEventListener('change', drawSpectrum);
  $('spectra-refresh').addEventListener('click', loadSpectra);
}

// --- Messages --------------------------------------------------------------------

function onMessages(list) {
  app.messages.push(...list);
  if (app.messages.length > 2000) app.messages.splice(0, app.messages.length - 2000);
  renderMessages();
}

function renderMessages() {
  const min = Number($('messages-level').value);
  const body = $('messages').tBodies[0];
  body.textContent = '';
  for (const m of app.messages) {
    if (m.level < min) continue;
    const row = body.insertRow();
    row.className = 'level-' + m.level;
    cell(row, new Date(m.time * 1000).toLocaleTimeString());
    cell(row, String(m.source), 'num');
    cell(row, m.level_name);
    cell(row, m.text, 'text');
  }
}

async function loadMessages() {
  const r = await getJSON('/api/messages?max=2000');
  $('messages-problem').textContent = r.problem;
  app.messages = r.messages;
  renderMessages();
}

// --- Variables -------------------------------------------------------------------

async function readNetVar() {
  const q = new URLSearchParams({
    name: $('netvar-name').value.trim(), type: $('netvar-type').value,
    index: $('netvar-index').value, count: $('netvar-count').value,
  });
  const body = $('netvar-values').tBodies[0];
  body.textContent = '';
  try {
    const r = await getJSON('/api/netvar?' + q);
    r.values.forEach((v, k) => {
      const row = body.insertRow();
      cell(row, '[' + (r.index + k) + ']', 'num');
      cell(row, String(v));
    });
    $('netvar-outcome').textContent = '';
  } catch (e) {
    $('netvar-outcome').className = 'outcome bad';
    $('netvar-outcome').textContent = e.message;
  }
}

async function writeNetVar() {
  const type = $('netvar-type').value;
  const text = $('netvar-value').value;
  const r = await postJSON('/api/netvar', {
    name: $('netvar-name').value.trim(), type, index: Number($('netvar-windex').value), value: text,
  });
  $('netvar-outcome').className = 'outcome ' + (r.ok ? 'ok' : 'bad');
  $('netvar-outcome').textContent = r.ok ? 'written; reads back ' + r.body.value : r.body.error;
  if (r.ok) readNetVar();
}

// --- Start -----------------------------------------------------------------------

function connect() {
  const events = new EventSource('/api/events');
  events.addEventListener('open', () => { $('link').textContent = 'live'; $('link').className = 'link up'; });
  events.addEventListener('error', () => { $('link').textContent = 'reconnecting'; $('link').className = 'link'; });
  events.addEventListener('status', (e) => onStatus(JSON.parse(e.data)));
  events.addEventListener('messages', (e) => onMessages(JSON.parse(e.data)));
}

async function start() {
  $('token').value = sessionStorage.getItem('vxdaq-token') || '';
  $('token').addEventListener('change', () => sessionStorage.setItem('vxdaq-token', $('token').value.trim()));
  app.info = await getJSON('/api/info');
  if (!app.info.control) $('token').placeholder = 'control disabled';
  setupActions();
  setupSpectrum();
  $('all-counters').addEventListener('change', () => app.latest && renderCounters(app.latest));
  $('messages-level').addEventListener('change', renderMessages);
  $('netvar-read').addEventListener('submit', (e) => { e.preventDefault(); readNetVar(); });
  $('netvar-write').addEventListener('submit', (e) => { e.preventDefault(); writeNetVar(); });
  window.addEventListener('hashchange', showPage);
  await loadHistory().catch(() => {});
  await loadMessages().catch(() => {});
  showPage();
  connect();
  // A spectrum on screen follows the run at the page's update period; the
  // list (which sums every spectrum) more slowly.
  let ticks = 0;
  setInterval(() => {
    if (!$('page-spectra').classList.contains('active')) return;
    if (app.spectrum && !app.spectrum.drag) refreshSpectrum();
    if (++ticks % 10 === 0) loadSpectra();
  }, Math.max(500, app.info.period * 1000));
}

start();
