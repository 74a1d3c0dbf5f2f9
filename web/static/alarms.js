// The alarm banner shown above every tab: the verdict (healthy, degraded,
// failing) and every alarm not ok, each firing one with an Acknowledge
// button (needs the token). Polls /api/alarms at the page's period; drawn
// with textContent only, like the rest of the page.
'use strict';

const alarmsView = { timer: null, period: 1000, shown: '' };

function alarmsBanner() {
  let banner = document.getElementById('alarm-banner');
  if (!banner) {
    banner = document.createElement('div');
    banner.id = 'alarm-banner';
    banner.setAttribute('role', 'status');
    document.querySelector('header').after(banner);
  }
  return banner;
}

async function alarmsAcknowledge(name, button) {
  button.disabled = true;
  const r = await postJSON('/api/alarms/ack', { name });
  if (!r.ok) {
    button.disabled = false;
    button.title = r.body.error || 'refused';
    button.textContent = 'Acknowledge (' + (r.body.error || r.status) + ')';
    return;
  }
  alarmsRender(r.body);
}

// How much a loss alarm's counter holds now: " (1,234 so far)".
function alarmsCount(a) {
  const m = /^loss:(\d+)$/.exec(a.name);
  const c = m && app.latest && app.latest.counters.find((x) => x.index === Number(m[1]));
  return c ? ' (' + fmtCount(c.value) + ' so far)' : '';
}

function alarmsRender(body) {
  const key = JSON.stringify([body.verdict, body.alarms.map((a) => [a.name, a.state, a.text, alarmsCount(a)])]);
  if (key === alarmsView.shown) return;
  alarmsView.shown = key;
  const banner = alarmsBanner();
  banner.className = 'verdict verdict-' + body.verdict.level;
  // A going run that is failing is not shown green.
  document.getElementById('state').dataset.verdict = body.verdict.level;
  banner.replaceChildren();
  const head = document.createElement('strong');
  head.id = 'verdict';
  head.textContent = body.verdict.level.toUpperCase();
  // The reasons in words beside the verdict, so it reads without colour.
  const reasons = document.createElement('span');
  reasons.id = 'verdict-reasons';
  reasons.textContent = body.verdict.reasons.length ? body.verdict.reasons.join('; ') : 'every condition ok';
  banner.append(head, reasons);
  for (const a of body.alarms) {
    if (a.state === 'ok') continue;
    const row = document.createElement('div');
    row.className = 'alarm alarm-' + a.state + ' alarm-' + a.level;
    row.dataset.alarm = a.name;
    const text = document.createElement('span');
    text.textContent = (a.level === 'alarm' ? 'ALARM ' : 'WARNING ') + a.text + alarmsCount(a) +
      ' since ' + fmtClock(a.since) + ' (' + a.state + ') — ' + a.todo;
    row.append(text);
    if (a.state === 'firing') {
      const b = document.createElement('button');
      b.className = 'small alarm-ack';
      b.textContent = 'Acknowledge';
      b.addEventListener('click', () => alarmsAcknowledge(a.name, b));
      row.append(b);
    }
    banner.append(row);
  }
}

async function alarmsPoll() {
  try {
    alarmsRender(await getJSON('/api/alarms'));
  } catch (e) {
    // The link indicator already says when dacqweb cannot be reached.
  }
}

async function alarmsStart() {
  try {
    const info = await getJSON('/api/info');
    alarmsView.period = Math.max(200, info.period * 1000);
  } catch (e) { /* keep the default period */ }
  alarmsPoll();
  alarmsView.timer = setInterval(alarmsPoll, alarmsView.period);
}

alarmsStart();
