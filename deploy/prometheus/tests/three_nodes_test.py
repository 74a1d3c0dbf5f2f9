#!/usr/bin/env python3
"""A real Prometheus watching three simulated nodes.

Each node (its own private shared-memory directory and logger sink) runs a
readout shipping to its own tape server, fed by the X2VB emulator, and its
own dacqweb. Prometheus (Debian's, on a loopback port found free by binding
port 0, with a private data directory) scrapes the three with the shipped
alerting rules. The test asks Prometheus's HTTP API for the three nodes'
event rates (all present and above 0), kills one node's tape server and
waits for that node's VxdaqStreamDown alert to fire, and for no other node's.

Usage: three_nodes_test.py BINDIR RULES_FILE
Every wait is bounded; everything started is killed at the end.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

BIN, RULES = sys.argv[1], sys.argv[2]
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
children = []  # Popen of everything started here
execs = []     # the readouts' exec tasks (not our children)


def fail(message, *files):
    print("three_nodes_test: " + message, file=sys.stderr)
    for f in files:
        try:
            with open(f, errors="replace") as text:
                print("--- " + f + "\n" + text.read()[-3000:], file=sys.stderr)
        except OSError:
            pass
    sys.exit(1)


def wait_until(condition, seconds, what, *files):
    """Polls condition until it answers something true, at most `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            fail("timed out: " + what, *files)
        time.sleep(0.2)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start(args, out, env):
    p = subprocess.Popen(args, stdout=open(out, "w"), stderr=subprocess.STDOUT, env=env,
                         start_new_session=True)
    children.append(p)
    return p


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


def tool(env, *args):
    r = subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), env=env, capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        fail("%s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


def node(top, n):
    d = os.path.join(top, "node%d" % n)
    os.mkdir(d)
    open(os.path.join(d, "logger"), "w").close()
    env = dict(os.environ, VXDAQ_SHM_DIR=d, VXDAQ_LOGGER=os.path.join(d, "logger"), VXDAQ_SIM="1")
    sink_out = os.path.join(d, "sink.out")
    sink = start([os.path.join(BIN, "xfer-sink"), "--port", "0", "--bind", "127.0.0.1", "--quiet", "--output",
                  os.path.join(d, "tape")], sink_out, env)
    port = wait_until(lambda: re.search(r"listening on port ([0-9]+)", read(sink_out)), 20,
                      "xfer-sink of node %d" % n, sink_out).group(1)
    tool(env, "runctl", "set", "TS_Server", "127.0.0.1")
    tool(env, "nvctl", "TS_Port", port)
    tool(env, "nvctl", "DACQ_TxEnable", "1")
    readout_out = os.path.join(d, "vxreadout.out")
    launcher = subprocess.run([os.path.join(BIN, "vxreadout"), "node%d" % n], env=env, stdout=open(readout_out, "w"),
                              stderr=subprocess.STDOUT, timeout=30)
    if launcher.returncode != 0:
        fail("vxreadout of node %d did not start" % n, readout_out)
    wait_until(lambda: "SIGBUS and SIGSEGV traps setup" in read(readout_out), 20, "readout of node %d" % n, readout_out)
    execs.append(int(tool(env, "nvctl", "PID_EXEC").split()[-1]))
    web_out = os.path.join(d, "web.out")
    start([os.path.join(BIN, "dacqweb"), "--period", "0.5"], web_out, env)
    web = wait_until(lambda: re.search(r"serving http://127\.0\.0\.1:([0-9]+)/", read(web_out)), 20,
                     "dacqweb of node %d" % n, web_out).group(1)
    for action in ("setup", "stop", "go"):
        tool(env, "runctl", action)
    start([os.path.join(BIN, "x2vb-emu"), "--rate", "2000", "--events-per-buffer", "20"], os.path.join(d, "emu.out"), env)
    return {"dir": d, "sink": sink, "web": "127.0.0.1:" + web}


def main():
    top = tempfile.mkdtemp(prefix="vxdaq-prom-")
    try:
        nodes = [node(top, n) for n in (1, 2, 3)]
        rules = os.path.join(top, "alerts.yml")
        shutil.copy(RULES, rules)
        config = os.path.join(top, "prometheus.yml")
        targets = ", ".join('"%s"' % x["web"] for x in nodes)
        with open(config, "w") as f:
            f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                    "rule_files: [\"%s\"]\n"
                    "scrape_configs:\n"
                    "  - job_name: vxdaq\n"
                    "    static_configs: [{targets: [%s]}]\n" % (rules, targets))
        port = free_port()
        prom_out = os.path.join(top, "prometheus.out")
        start([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(top, "data"),
               "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"], prom_out, os.environ)
        api = "http://127.0.0.1:%d/api/v1/" % port

        def query(q):
            body = http_json(api + "query?query=" + urllib.parse.quote(q))
            return body["data"]["result"] if body and body.get("status") == "success" else None

        def rates():
            result = query('vxdaq_rate{name="events"}')
            if not result or len(result) != 3:
                return None
            values = {r["metric"]["instance"]: float(r["value"][1]) for r in result}
            return values if all(v > 0 for v in values.values()) else None

        got = wait_until(rates, 60, "three nodes' event rates above 0 in Prometheus", prom_out)
        if sorted(got) != sorted(x["web"] for x in nodes):
            fail("rates of other instances: %s" % got)
        print("event rates in Prometheus: " + ", ".join("%s %.0f/s" % (k, v) for k, v in sorted(got.items())))

        victim = nodes[1]
        victim["sink"].kill()
        victim["sink"].wait(timeout=10)

        def firing():
            body = http_json(api + "alerts")
            if not body:
                return None
            alerts = [a for a in body["data"]["alerts"] if a["labels"]["alertname"] == "VxdaqStreamDown"]
            fired = [a for a in alerts if a["state"] == "firing"]
            return fired if fired else None

        fired = wait_until(firing, 90, "VxdaqStreamDown firing for the node whose tape server died", prom_out,
                           os.path.join(victim["dir"], "web.out"))
        instances = sorted({a["labels"]["instance"] for a in fired})
        if instances != [victim["web"]]:
            fail("VxdaqStreamDown fired for %s, expected only %s" % (instances, victim["web"]))
        print("VxdaqStreamDown firing for %s only" % victim["web"])
    finally:
        for pid in execs:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for p in children:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        shutil.rmtree(top, ignore_errors=True)


main()
