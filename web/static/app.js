// The node's page: five views over one event stream. Everything from the
// node is put on the page as text (textContent), never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const COLORS = ['#2563eb', '#9333ea', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];

const app = {
  info: null,
  latest: null,
  history: { times: [], rates: {} },  // rates[index] = [per second, ...], one per sample
  charted: new Set(),                 // counter indices drawn on the rates chart
  messages: [],
  spectrum: null,                     // {name, from, to, data, overflow}
  connectedSince: [null, null],       // per stream: {time, before} while connected
  streamSamples: 0,
  spectraTotals: {},                  // name -> {total, filling, stopped} at the last list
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

// Whole counts with thousands separators; rates and sizes with a unit
// prefix (k, M, G) and three significant figures.
const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
function fmtCount(n) { return typeof n === 'number' ? GROUPED.format(n) : String(n); }
function fmtScaled(n, unit) {
  if (typeof n !== 'number' || !isFinite(n)) return String(n);
  const a = Math.abs(n);
  const [d, p] = a >= 1e9 ? [1e9, 'G'] : a >= 1e6 ? [1e6, 'M'] : a >= 1e3 ? [1e3, 'k'] : [1, ''];
  const v = n / d;
  const digits = v === 0 || (d === 1 && Number.isInteger(v)) ? 0 : Math.abs(v) >= 100 ? 0 : Math.abs(v) >= 10 ? 1 : 2;
  return v.toFixed(digits) + ' ' + p + unit;
}
function fmt(n) { return fmtScaled(n, ''); }
// A counter's rate in its unit: bytes per second for the byte counters.
function fmtRate(c, v) { return /bytes/.test(c.name) ? fmtScaled(v, 'B/s') : fmtScaled(v, '/s'); }
function fmtClock(t) { return new Date(t * 1000).toLocaleTimeString('en-GB'); }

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
  $('exec-heartbeat').textContent = fmtCount(s.alive);
  $('exec-paused').textContent = s.paused === null ? '(not published)' : (s.paused ? 'yes' : 'no');
  $('exec-action').textContent = s.pending_action ? String(s.pending_action) : 'none';
  $('exec-run').textContent = s.run ? String(s.run) + (s.state.code === 2 ? ' (going)' : ' (the last run)') : 'none yet';

  renderStreams(s);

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

// Each stream as far as the exec publishes it; the connection time is when
// this page first saw it connected, and what is not published is said so.
function renderStreams(s) {
  const body = $('streams').tBodies[0];
  body.textContent = '';
  s.streams.forEach((st, k) => {
    const seen = app.connectedSince[k];
    if (st.connected !== true) app.connectedSince[k] = null;
    else if (!seen) app.connectedSince[k] = { time: s.time, before: app.streamSamples === 0 };
    const row = body.insertRow();
    row.className = st.enabled && st.connected === false ? 'stream-down' : '';
    cell(row, st.stream);
    cell(row, st.enabled ? 'enabled' : 'disabled');
    cell(row, st.server ? st.server + ':' + st.port : '(no server)');
    const mode = st.decoded_mode === null ? 'mode in use not published' : 'mode ' + st.decoded_mode;
    cell(row, mode + ' (' + st.option + ' ' + st.mode + ')');
    const since = app.connectedSince[k];
    cell(row, st.connected === null ? '(connection not published)'
      : st.connected ? 'connected since ' + (since.before ? 'before ' : '') + fmtClock(since.time)
        : (st.enabled ? 'NOT CONNECTED' : 'not connected'));
  });
  app.streamSamples++;
  const by = (name) => s.counters.find((c) => c.name === name);
  const parts = [['blocks shipped', fmtCount], ['bytes shipped', (v) => fmtScaled(v, 'B')], ['transfer errors', fmtCount],
    ['transfer waits', fmtCount]]
    .filter(([n]) => by(n)).map(([n, f]) => n + ' ' + f(by(n).value));
  $('streams-totals').textContent = 'Both streams together: ' + parts.join(', ') +
    '. Not published per stream: blocks, bytes and errors, the time of connection (shown as this page saw it)' +
    ' and the event builder\'s mode in use.';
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
    $('counter-' + c.index).textContent = fmtCount(c.value);
    $('rate-' + c.index).textContent = fmtRate(c, c.rate);
  }
}

// The losses of the counter table (events or items not delivered) summed
// into one series of their own, drawn whatever is ticked.
function lossIndices() {
  return app.latest ? app.latest.counters.filter((c) => /not delivered/.test(c.name)).map((c) => c.index) : [];
}

// Series of the chart: each ticked counter and the losses, each on its own
// scale (its own maximum is the top), since buffers, bytes and events per
// second differ by orders of magnitude.
function rateSeries() {
  const times = app.history.times;
  const series = [...app.charted].map((i, k) => {
    const c = app.latest && app.latest.counters.find((x) => x.index === i);
    const fake = { name: c ? c.name : String(i) };
    return { label: fake.name, color: COLORS[k % COLORS.length], data: app.history.rates[i] || [], f: (v) => fmtRate(fake, v) };
  });
  const losses = lossIndices();
  if (losses.length) {
    const data = times.map((_, k) => losses.reduce((sum, i) => {
      const d = app.history.rates[i] || [];
      const v = d[k - (times.length - d.length)];
      return sum + (v === undefined ? 0 : v);
    }, 0));
    series.push({ label: 'losses (not delivered)', color: '#b91c1c', data, f: (v) => fmtScaled(v, '/s'), loss: true });
  }
  return series;
}

// A step of about n ticks over span, from the round steps of a clock.
function timeStep(span, n) {
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];
  return steps.find((x) => span / x <= n) || 86400;
}

function drawRates() {
  const canvas = $('rates');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = 10, right = 10, top = 10, bottom = 22;
  ctx.clearRect(0, 0, w, h);
  const times = app.history.times;
  const legend = $('rates-legend');
  legend.textContent = '';
  app.ratesPlot = null;
  if (times.length < 2) return;
  const log = $('rates-log').checked;
  const series = rateSeries();
  const t0 = times[0], t1 = times[times.length - 1];
  const x = (t) => left + (w - left - right) * (t1 === t0 ? 1 : (t - t0) / (t1 - t0));
  ctx.font = '11px sans-serif';
  ctx.strokeStyle = '#e5e7eb';
  ctx.fillStyle = '#555';
  for (const f of [0.25, 0.5, 0.75, 1]) {
    const py = h - bottom - (h - top - bottom) * f;
    ctx.beginPath(); ctx.moveTo(left, py); ctx.lineTo(w - right, py); ctx.stroke();
  }
  // The time axis: clock times at round steps.
  ctx.strokeStyle = '#999';
  ctx.beginPath(); ctx.moveTo(left, h - bottom); ctx.lineTo(w - right, h - bottom); ctx.stroke();
  const step = timeStep(t1 - t0, 8);
  ctx.textAlign = 'center';
  for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
    const px = x(t);
    ctx.beginPath(); ctx.moveTo(px, h - bottom); ctx.lineTo(px, h - bottom + 4); ctx.stroke();
    const label = step >= 60 ? fmtClock(t).slice(0, 5) : fmtClock(t);
    ctx.fillText(label, Math.min(w - 30, Math.max(30, px)), h - 6);
  }
  ctx.textAlign = 'start';
  for (const s of series) {
    const offset = times.length - s.data.length;
    let max = 0;
    for (const v of s.data) max = Math.max(max, v);
    s.max = max;
    const top01 = max > 0 ? max : 1;
    const scale = (v) => (log ? Math.log10(1 + Math.max(0, v)) / Math.log10(1 + top01) : v / top01);
    ctx.strokeStyle = s.color;
    ctx.lineWidth = s.loss ? 2 : 1.5;
    ctx.beginPath();
    s.data.forEach((v, k) => {
      const px = x(times[k + offset]), py = h - bottom - (h - top - bottom) * Math.min(1, scale(v));
      if (k === 0) ctx.moveTo(px, py); else ctx.lineTo(px, py);
    });
    ctx.stroke();
    const label = document.createElement('span');
    const swatch = document.createElement('i');
    swatch.style.background = s.color;
    label.append(swatch, s.label + ' (top ' + s.f(max) + ')');
    if (s.loss && max > 0) label.className = 'loss';
    legend.append(label);
  }
  ctx.lineWidth = 1;
  app.ratesPlot = { series, times, t0, t1, left, right, w };
}

// The values of every series at the sample under the pointer.
function ratesHover(e) {
  const p = app.ratesPlot, out = $('rates-hover');
  if (!p) { out.textContent = ''; return; }
  const canvas = $('rates');
  const px = (e.offsetX * canvas.width) / canvas.clientWidth;
  const t = p.t0 + ((px - p.left) / (p.w - p.left - p.right)) * (p.t1 - p.t0);
  let k = 0;
  for (let j = 1; j < p.times.length; j++) if (Math.abs(p.times[j] - t) < Math.abs(p.times[k] - t)) k = j;
  const parts = p.series.map((s) => {
    const v = s.data[k - (p.times.length - s.data.length)];
    return s.label + ' ' + (v === undefined ? '–' : s.f(v));
  });
  out.textContent = fmtClock(p.times[k]) + ': ' + parts.join(' · ');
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

// Actions that throw away counts, spectra or a connection ask first.
const DESTRUCTIVE = {
  'reset': 'resets the exec: the run stops and its buffers are dropped',
  'zero': 'zeroes every spectrum',
  'clear-stats': 'sets every counter back to 0',
  'release-spectra': 'detaches every spectrum: they stop filling',
  'release-spectrum': 'detaches that spectrum: it stops filling',
  'ts-close': 'closes the tape server stream: its blocks are no longer shipped',
  'eb-close': 'closes the event builder stream: its blocks are no longer shipped',
  'quit': 'ends the exec',
};
const ACTION_GROUPS = [
  ['Run', ['setup', 'go', 'stop', 'pause', 'flush']],
  ['Streams', ['ts-close', 'ts-reopen', 'ts-status', 'eb-close', 'eb-reopen', 'eb-status']],
  ['Spectra', ['get-spectrum', 'release-spectrum', 'release-spectra', 'zero']],
  ['Maintenance', []],  // everything else
];

// Runs perform() at once, or after the operator confirms a destructive
// action in the panel at the top of the page.
function confirmThen(action, text, perform) {
  const why = DESTRUCTIVE[action];
  if (!why) { perform(); return; }
  const panel = $('confirm');
  $('confirm-text').textContent = 'Really ' + action + (text ? ' ' + text : '') + '? This ' + why + '.';
  panel.hidden = false;
  const yes = $('confirm-yes'), no = $('confirm-no');
  const done = (go) => {
    panel.hidden = true;
    yes.onclick = no.onclick = null;
    if (go) perform();
  };
  yes.onclick = () => done(true);
  no.onclick = () => done(false);
  yes.focus();
}

function setupActions() {
  for (const b of document.querySelectorAll('#page-run button[data-action]')) {
    const known = app.info.actions.find((a) => a.name === b.dataset.action);
    if (known) b.dataset.programs = known.programs.join(' ');
    b.addEventListener('click', () => confirmThen(b.dataset.action, undefined, () => act(b.dataset.action, undefined, $('run-outcome'))));
  }
  const box = $('control-actions');
  const placed = new Set();
  for (const [title, names] of ACTION_GROUPS) {
    const list = title === 'Maintenance' ? app.info.actions.filter((a) => !placed.has(a.name))
      : names.map((n) => app.info.actions.find((a) => a.name === n)).filter(Boolean);
    if (!list.length) continue;
    const group = document.createElement('fieldset');
    group.className = 'action-group';
    group.dataset.group = title.toLowerCase();
    const legend = document.createElement('legend');
    legend.textContent = title;
    group.append(legend);
    for (const a of list) {
      placed.add(a.name);
      const line = document.createElement('div');
      line.className = 'action';
      const b = document.createElement('button');
      b.textContent = a.name;
      b.title = 'SIGUSR' + a.table + ' action ' + a.code + (DESTRUCTIVE[a.name] ? ' (asks first)' : '');
      b.id = 'ctl-' + a.name;
      if (DESTRUCTIVE[a.name]) b.className = 'destructive';
      b.dataset.programs = a.programs.join(' ');
      line.append(b);
      let input = null;
      if (a.text) {
        input = document.createElement('input');
        input.id = 'ctl-text-' + a.name;
        input.size = 24;
        input.placeholder = /spectrum/.test(a.name) ? 'spectrum name' : /raw/.test(a.name) ? 'file' : 'text';
        line.append(input);
      }
      b.addEventListener('click', () => {
        const text = input ? input.value : undefined;
        confirmThen(a.name, text, () => act(a.name, text, $('control-outcome')));
      });
      group.append(line);
    }
    box.append(group);
  }
}

// --- Spectra ---------------------------------------------------------------------

// A spectrum whose total grew since the last listing is being filled now;
// one that was filling and stopped while the run goes is flagged.
async function loadSpectra() {
  let list;
  try {
    list = (await getJSON('/api/spectra')).spectra;
  } catch (e) {
    $('spectra-empty').textContent = e.message;
    return;
  }
  const going = app.latest && app.latest.state.name === 'going';
  const body = $('spectra').tBodies[0];
  body.textContent = '';
  $('spectra-empty').textContent = list.length ? '' : 'No spectrum is registered on this node.';
  const stopped = [];
  for (const s of list) {
    const before = app.spectraTotals[s.name];
    const filling = before !== undefined && s.mapped && s.total > before.total;
    const stop = going && !filling && before !== undefined && (before.filling || before.stopped);
    app.spectraTotals[s.name] = { total: s.total, filling, stopped: stop };
    if (stop) stopped.push(s.name);
    const row = body.insertRow();
    row.dataset.name = s.name;
    cell(row, s.name);
    cell(row, fmtCount(s.channels), 'num');
    cell(row, s.mapped ? fmtCount(s.total) : '(cannot be mapped)', 'num');
    cell(row, before === undefined ? '…' : filling ? 'filling' : stop ? 'STOPPED FILLING' : 'not changing',
      stop ? 'warn' : '');
    const b = document.createElement('button');
    b.textContent = 'view';
    b.className = 'small view-spectrum';
    b.addEventListener('click', () => openSpectrum(s.name));
    row.insertCell().appendChild(b);
  }
  $('spectra-warning').textContent = stopped.length
    ? 'Stopped filling while the run goes: ' + stopped.join(', ') + ' (released, or no events reach them).' : '';
}

function openSpectrum(name) {
  app.spectrum = { name, from: null, to: null, data: null, overflow: 0 };
  $('spectrum-card').hidden = false;
  $('spectrum-title').textContent = name;
  refreshSpectrum();
}

// Channel 0 holds the values beyond the spectrum's length: it is read on
// its own, shown apart, and left out of the plot and its scale unless asked.
async function refreshSpectrum() {
  const sp = app.spectrum;
  if (!sp) return;
  const canvas = $('spectrum');
  const withZero = $('spectrum-zero').checked;
  const base = '/api/spectrum?name=' + encodeURIComponent(sp.name);
  let data, over;
  try {
    over = await getJSON(base + '&from=0&to=0');
    const last = over.channels - 1;
    let from = sp.from === null ? 0 : sp.from, to = sp.to === null ? last : sp.to;
    if (!withZero && from === 0 && last >= 1) from = 1;
    data = await getJSON(base + '&from=' + from + '&to=' + to + '&bins=' + Math.min(4096, canvas.width - 70, to - from + 1));
  } catch (e) {
    $('spectrum-info').textContent = e.message;
    return;
  }
  if (sp !== app.spectrum) return;
  sp.data = data;
  sp.overflow = over.bins[0];
  $('spectrum-info').textContent = 'channels ' + fmtCount(data.from) + '–' + fmtCount(data.to) + ' of ' +
    fmtCount(data.channels) + ', ' + fmtCount(data.total) + ' counts in all';
  $('spectrum-info').dataset.total = String(data.total);
  $('spectrum-overflow').textContent = 'overflow (channel 0: values beyond the length): ' + fmtCount(sp.overflow) +
    (withZero ? ' (in the plot)' : ' (not in the plot)');
  $('spectrum-overflow').dataset.overflow = String(sp.overflow);
  $('spectrum-overflow').className = sp.overflow > 0 ? 'overflow warn' : 'overflow';
  const row = document.querySelector('#spectra tr[data-name="' + CSS.escape(sp.name) + '"]');
  if (row) row.cells[2].textContent = fmtCount(data.total);
  spectrumRegion();
  drawSpectrum();
}

// Channels [a, b) of bin k of what is shown.
function binChannels(d, k) {
  const n = d.to - d.from + 1;
  return [d.from + Math.floor((k * n) / d.bins.length), d.from + Math.floor(((k + 1) * n) / d.bins.length)];
}

// Sum and centroid of the channels shown (each column at its centre when
// it covers several).
function spectrumRegion() {
  const d = app.spectrum.data;
  let sum = 0, moment = 0;
  d.bins.forEach((v, k) => {
    const [a, b] = binChannels(d, k);
    sum += v;
    moment += v * (a + b - 1) / 2;
  });
  const exact = d.bins.length === d.to - d.from + 1;
  $('spectrum-region').textContent = 'region ' + fmtCount(d.from) + '–' + fmtCount(d.to) + ': sum ' + fmtCount(sum) +
    ', centroid ' + (sum > 0 ? (moment / sum).toFixed(exact ? 2 : 1) + (exact ? '' : ' (from the columns)') : '–');
  $('spectrum-region').dataset.sum = String(sum);
}

// Round tick values over [lo, hi], about n of them.
function ticks(lo, hi, n) {
  const raw = (hi - lo) / n || 1;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * p).find((x) => x >= raw);
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) out.push(v);
  return out;
}

const SPECTRUM_LEFT = 60, SPECTRUM_BOTTOM = 22;

function drawSpectrum() {
  const sp = app.spectrum;
  if (!sp || !sp.data) return;
  const canvas = $('spectrum');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = SPECTRUM_LEFT, bottom = SPECTRUM_BOTTOM, top = 10, right = 8;
  const log = $('spectrum-log').checked;
  const d = sp.data, bins = d.bins;
  ctx.clearRect(0, 0, w, h);
  let max = 1;
  for (const v of bins) max = Math.max(max, v);
  const ph = h - bottom - top;
  const scale = (v) => (log ? (v > 0 ? Math.log10(v) + 1 : 0) / (Math.log10(max) + 1) : v / max);
  const bw = (w - left - right) / bins.length;
  ctx.fillStyle = '#2563eb';
  bins.forEach((v, k) => {
    const bh = ph * scale(v);
    ctx.fillRect(left + k * bw, h - bottom - bh, Math.max(1, bw), bh);
  });
  ctx.strokeStyle = '#999';
  ctx.fillStyle = '#555';
  ctx.font = '11px sans-serif';
  ctx.beginPath(); ctx.moveTo(left, top); ctx.lineTo(left, h - bottom); ctx.lineTo(w - right, h - bottom); ctx.stroke();
  // Vertical ticks: round counts, or decades on the log scale.
  ctx.textAlign = 'right';
  const yt = log ? Array.from({ length: Math.floor(Math.log10(max)) + 1 }, (_, k) => Math.pow(10, k)) : ticks(0, max, 5);
  for (const v of yt) {
    const py = h - bottom - ph * scale(v);
    ctx.beginPath(); ctx.moveTo(left - 4, py); ctx.lineTo(left, py); ctx.stroke();
    ctx.fillText(fmt(v), left - 6, py + 4);
  }
  ctx.textAlign = 'center';
  const n = d.to - d.from + 1;
  for (const c of ticks(d.from, d.to, 8)) {
    const px = left + ((c - d.from + 0.5) / n) * (w - left - right);
    ctx.beginPath(); ctx.moveTo(px, h - bottom); ctx.lineTo(px, h - bottom + 4); ctx.stroke();
    ctx.fillText(fmtCount(c), px, h - 6);
  }
  ctx.textAlign = 'start';
  if (sp.drag) {
    ctx.fillStyle = '#f59e0b44';
    const a = Math.min(sp.drag.a, sp.drag.b), b = Math.max(sp.drag.a, sp.drag.b);
    ctx.fillRect(a, 0, b - a, h);
  }
}

function channelAt(px) {
  const d = app.spectrum.data;
  const canvas = $('spectrum');
  const frac = Math.min(1, Math.max(0, (px - SPECTRUM_LEFT) / (canvas.width - SPECTRUM_LEFT - 8)));
  return Math.min(d.to, Math.floor(d.from + frac * (d.to - d.from + 1)));
}

// The channel and its counts under the pointer (the column's channels when
// it covers several).
function spectrumCursor(px) {
  const sp = app.spectrum;
  if (!sp || !sp.data) return;
  const d = sp.data;
  const c = channelAt(px);
  const n = d.to - d.from + 1;
  const k = Math.min(d.bins.length - 1, Math.floor(((c - d.from) * d.bins.length) / n));
  const [a, b] = binChannels(d, k);
  $('spectrum-cursor').textContent = (b - a > 1 ? 'channels ' + fmtCount(a) + '–' + fmtCount(b - 1) : 'channel ' + fmtCount(a)) +
    ': ' + fmtCount(d.bins[k]) + ' counts';
}

// What is shown, one line per column, and the overflow apart.
function spectrumCsv() {
  const sp = app.spectrum, d = sp.data;
  const lines = ['first channel,last channel,counts'];
  d.bins.forEach((v, k) => {
    const [a, b] = binChannels(d, k);
    lines.push(a + ',' + (b - 1) + ',' + v);
  });
  lines.push('# overflow (channel 0),' + sp.overflow);
  return lines.join('\n') + '\n';
}

function spectrumDownload() {
  if (!app.spectrum || !app.spectrum.data) return;
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([spectrumCsv()], { type: 'text/csv' }));
  a.download = app.spectrum.name + '.csv';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function setupSpectrum() {
  const canvas = $('spectrum');
  const toCanvas = (e) => (e.offsetX * canvas.width) / canvas.clientWidth;
  canvas.addEventListener('mousedown', (e) => {
    if (app.spectrum && app.spectrum.data) app.spectrum.drag = { a: toCanvas(e), b: toCanvas(e) };
  });
  canvas.addEventListener('mousemove', (e) => {
    spectrumCursor(toCanvas(e));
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
  $('spectrum-zero').addEventListener('change', refreshSpectrum);
  $('spectrum-csv').addEventListener('click', spectrumDownload);
  $('spectra-refresh').addEventListener('click', loadSpectra);
}

// --- Messages --------------------------------------------------------------------

function onMessages(list) {
  app.messages.push(...list);
  if (app.messages.length > 2000) app.messages.splice(0, app.messages.length - 2000);
  renderMessages();
}

// Newest first; the time is the record's own when the logger consumer kept
// it, else when dacqweb read it.
function renderMessages() {
  const min = Number($('messages-level').value);
  const words = $('messages-filter').value.trim().toLowerCase();
  const body = $('messages').tBodies[0];
  body.textContent = '';
  const today = new Date().toDateString();
  let shown = 0;
  for (let k = app.messages.length - 1; k >= 0 && shown < 500; k--) {
    const m = app.messages[k];
    if (m.level < min) continue;
    if (words && !(m.text.toLowerCase().includes(words) || (m.source_name || '').includes(words))) continue;
    const row = body.insertRow();
    row.className = 'level-' + m.level;
    const d = new Date(m.time * 1000);
    cell(row, (d.toDateString() === today ? '' : d.toISOString().slice(0, 10) + ' ') + fmtClock(m.time));
    cell(row, m.source_name || String(m.source));
    cell(row, m.level_name);
    cell(row, m.text, 'text');
    shown++;
  }
  $('messages-count').textContent = shown + ' shown of ' + app.messages.length + ' kept';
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
  $('messages-filter').addEventListener('input', renderMessages);
  $('rates-log').addEventListener('change', drawRates);
  $('rates').addEventListener('mousemove', ratesHover);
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
