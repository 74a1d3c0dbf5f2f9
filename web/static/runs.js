// The Runs tab: the node's run records (/api/runs), one run's counters,
// losses and configuration, and the difference between the configurations
// of two runs. Reads only; it needs no token. Texts go in with textContent.
'use strict';

const runsPage = {
  $: (id) => document.getElementById(id),

  async get(url) {
    const r = await fetch(url, { cache: 'no-store' });
    const body = await r.json().catch(() => ({ error: 'answer of ' + r.status + ' is not JSON' }));
    if (!r.ok) throw new Error(body.error || String(r.status));
    return body;
  },

  cells(row, texts) {
    for (const t of texts) row.insertCell().textContent = t === null || t === undefined ? '-' : String(t);
  },

  async list() {
    const body = this.$('runs').tBodies[0];
    const note = this.$('runs-note');
    try {
      const answer = await this.get('/api/runs?last=200');
      body.replaceChildren();
      for (const r of answer.runs.slice().reverse()) {
        const row = body.insertRow();
        this.cells(row, [r.run, r.program, r.started_utc, r.stopped_utc || '-', r.end_state, r.events, r.lost, r.comment]);
        row.classList.add('clickable');
        row.addEventListener('click', () => this.show(r.run));
      }
      note.textContent = answer.notes.join(' ') || (answer.runs.length ? '' : 'no run recorded yet');
    } catch (e) {
      body.replaceChildren();
      note.textContent = e.message;
    }
  },

  async show(run) {
    let r;
    try {
      r = await this.get('/api/runs?run=' + run);
    } catch (e) {
      this.$('runs-note').textContent = e.message;
      return;
    }
    this.$('run-card').hidden = false;
    this.$('run-title').textContent = 'Run ' + r.run + ' (' + r.program + ', ' + r.end_state + ')' + (r.comment ? ': ' + r.comment : '');
    const counters = this.$('run-counters').tBodies[0];
    counters.replaceChildren();
    r.stats.forEach((v, i) => { if (v !== 0) this.cells(counters.insertRow(), [i, v]); });
    const losses = this.$('run-losses').tBodies[0];
    losses.replaceChildren();
    for (const [cause, count] of Object.entries(r.losses || {})) this.cells(losses.insertRow(), [cause, count]);
    if (!losses.rows.length) this.cells(losses.insertRow(), ['none']);
    this.$('run-sha').textContent = r.config_sha256 ? 'sha256 ' + r.config_sha256 : '(none kept)';
    const config = this.$('run-config').tBodies[0];
    config.replaceChildren();
    for (const v of (r.config && r.config.configuration) || []) this.cells(config.insertRow(), [v.name, v.elements.join(' ')]);
    if (!this.$('diff-a').value) this.$('diff-a').value = r.run;
    else this.$('diff-b').value = r.run;
  },

  async diff() {
    const body = this.$('runs-differences').tBodies[0];
    const note = this.$('diff-note');
    body.replaceChildren();
    try {
      const a = encodeURIComponent(this.$('diff-a').value.trim());
      const b = encodeURIComponent(this.$('diff-b').value.trim());
      const answer = await this.get('/api/runs/diff?a=' + a + '&b=' + b);
      for (const d of answer.differences) this.cells(body.insertRow(), [d.name, d.a, d.b]);
      note.textContent = answer.differences.length ? '' : 'the two configurations are the same';
    } catch (e) {
      note.textContent = e.message;
    }
  },

  start() {
    this.$('runs-refresh').addEventListener('click', () => this.list());
    this.$('runs-diff').addEventListener('submit', (e) => { e.preventDefault(); this.diff(); });
    const follow = () => { if (location.hash === '#runs') this.list(); };
    window.addEventListener('hashchange', follow);
    follow();
  },
};

runsPage.start();
