// The Run tab's chart over the last minutes, hour or day (the hour and the
// day from dacqweb's stored 10 s points, when it keeps them), and a CSV
// download of the rates the chart holds. Adds its controls beside the chart.
'use strict';

const historyRanges = [['10 min', 600], ['1 hour', 3600], ['1 day', 86400]];

async function historyShow(seconds) {
  const h = await getJSON('/api/history?seconds=' + seconds);
  app.info.history = seconds;
  app.history.times = h.times;
  app.history.rates = {};
  for (const [k, v] of Object.entries(h.rates)) app.history.rates[k] = v;
  $('history-span').textContent = seconds >= 3600 ? Math.round(seconds / 3600) + ' h' : Math.round(seconds / 60) + ' min';
  drawRates();
}

// time (ISO 8601, UTC) and one column per counter, named as on the page.
function historyCsv() {
  const h = app.history;
  const indices = Object.keys(h.rates).map(Number).sort((a, b) => a - b);
  const names = indices.map((i) => {
    const c = app.latest && app.latest.counters.find((x) => x.index === i);
    return '"' + (c ? c.name : String(i)).replace(/"/g, '""') + ' per s"';
  });
  const lines = ['time,' + names.join(',')];
  h.times.forEach((t, k) => {
    const row = [new Date(t * 1000).toISOString()];
    for (const i of indices) {
      const data = h.rates[i];
      const v = data[k - (h.times.length - data.length)];
      row.push(v === undefined ? '' : String(v));
    }
    lines.push(row.join(','));
  });
  return lines.join('\n') + '\n';
}

function historyDownload() {
  const blob = new Blob([historyCsv()], { type: 'text/csv' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'vxdaq-rates.csv';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function historySetup() {
  const chart = document.getElementById('rates');
  if (!chart) return;
  const bar = document.createElement('div');
  bar.className = 'controls';
  const select = document.createElement('select');
  select.id = 'history-range';
  for (const [label, seconds] of historyRanges) select.add(new Option(label, String(seconds)));
  select.addEventListener('change', () => historyShow(Number(select.value)).catch(() => {}));
  const csv = document.createElement('button');
  csv.id = 'history-csv';
  csv.className = 'small';
  csv.textContent = 'CSV';
  csv.title = 'the rates of the chart as a CSV file';
  csv.addEventListener('click', historyDownload);
  bar.append('range ', select, csv);
  chart.before(bar);
}

historySetup();
