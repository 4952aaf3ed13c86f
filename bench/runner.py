#!/usr/bin/env python3
"""Measures the daemon against the bare baselines, side by side and interleaved.

Each front end has its peers (PEERS): bare servers that check nothing. One of each (REFERENCE)
is the reference that the load targets are set against (the first one, that of the memory and
start-up figures); the table gives the daemon's ratio to every
peer. Each round starts every server afresh, pinned to the server cores, and drives it with the load
tools pinned to other cores. The order flips from round to round (daemon then the peers, then the
peers in reverse and the daemon, ...), so that drifts of the machine hit both sides alike. Before and after every load
the benchmark client checks the answers: load tools count any HTTP 200 as a success, and a
server answering errors fast is not being measured.

The daemon also runs a second time with its metrics address served ("daemon with metrics"),
interleaved with the others in every round: its server CPU time per call is set against the
daemon's without, as the median of the rounds' ratios.

The launch cycle is set against its limit: the spawn loop's time per job plus three round trips
to the reference peer, one call at a time, in the same round. Over gRPC the cycle's calls go
through the benchmark client's lean caller, an HTTP/2 client as lean as h2load, whose round
trips the limit counts. A second row sets it against the bare spawn loop itself.

Many running jobs: a daemon of its own whose runner is the benchmark's waiting_runner (it waits
for SIGTERM) takes BENCH_RUNNING_JOBS launches from one caller and keeps them all running; the
rate of the last thousand is set against that of the first. The machine is checked first for
room for that many more processes, then the descriptor limit is raised for the run. The
daemon's SIGTERM ends the runners; whatever of its process group outlives it is killed by the
group's id and counted.

Settings (environment): BENCH_ROUNDS (5), BENCH_SECONDS per load (2), BENCH_JOBS launch cycles
per measurement (200; 0 leaves the launch cycle out), BENCH_RUNNING_JOBS (10000; 0 leaves the
many running jobs out), BENCH_FRONT_ENDS ("grpc rest"),
BENCH_SERVER_CPUS ("0,1"), BENCH_LOAD_CPUS (the next four cores),
NPRH_BUILD_DIR (build/default), BENCH_TLS (1; 0 leaves the TLS rows of bench/tls_rows.py out).
"""

import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

from tls_rows import TlsRows

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("NPRH_BUILD_DIR", os.path.join(ROOT, "build", "default")))
DAEMON = os.environ.get("BENCH_DAEMON", os.path.join(BUILD, "nimbrel-paas-runner-helper"))
BENCH = os.path.join(BUILD, "bench")
CLIENT = os.path.join(BENCH, "bench_client")
WRK_SCRIPT = os.path.join(ROOT, "bench", "wrk.lua")
TOKEN = "bench-token"
GRPC_PATH = "/nimbrel.runner.PAASResourceRunner/"

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "2"))
JOBS = int(os.environ.get("BENCH_JOBS", "200"))
FRONT_ENDS = os.environ.get("BENCH_FRONT_ENDS", "grpc rest").split()
TLS = os.environ.get("BENCH_TLS", "1") != "0"
RUNNING_JOBS = int(os.environ.get("BENCH_RUNNING_JOBS", "10000"))
WAITING_RUNNER = os.path.join(BENCH, "waiting_runner")
# Launches per slice of the many running jobs: the first slice's rate is set against the last's.
SLICE = 1000


def default_cpus():
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 4:
        sys.exit(f"bench: needs at least 4 cores for pinning, this machine offers {len(available)}")
    server = available[:2]
    load = available[2:6]
    return ",".join(map(str, server)), ",".join(map(str, load)), len(load)


SERVER_CPUS, LOAD_CPUS, LOAD_THREADS = default_cpus()
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", SERVER_CPUS)
LOAD_CPUS = os.environ.get("BENCH_LOAD_CPUS", LOAD_CPUS)


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, env=None, timeout=120):
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=timeout)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(args[:4])}... failed: {done.stderr.strip() or done.stdout.strip()}")
    return done.stdout


def check(kind, address, when):
    done = subprocess.run([CLIENT, "check", kind, address, TOKEN], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise BenchError(f"wrong answers {when}: {done.stderr.strip()}")


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def h2load(address, method, concurrent, seconds=SECONDS, scheme="http"):
    shape = ["-c", "16", "-m", "8", "-t", str(min(LOAD_THREADS, 16))] if concurrent else \
        ["-c", "1", "-m", "1", "-t", "1"]
    body = os.path.join(WORK_DIR, "empty-message")
    out = run(["taskset", "-c", LOAD_CPUS, "h2load", *shape, "-D", f"{int(seconds * 1000)}ms",
               "-d", body,
               "-H", "content-type: application/grpc", "-H", "te: trailers",
               "-H", f"authorization: Bearer {TOKEN}",
               f"{scheme}://{address}{GRPC_PATH}{method}"], timeout=seconds + 60)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                     r"(\d+) errored", out)
    rate = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    latency = re.search(r"time for request:\s+(\S+)\s+(\S+)\s+(\S+)", out)
    if not done or not rate:
        raise BenchError(f"cannot read h2load's output:\n{out}")
    if int(done.group(3)) or int(done.group(4)):
        raise BenchError(f"h2load saw failed or errored requests:\n{out}")
    return float(rate.group(1)), f"mean {latency.group(3)}" if latency else "", int(done.group(2))


def wrk(address, path, concurrent, seconds=SECONDS, scheme="http", headers=()):
    shape = ["-t", str(min(LOAD_THREADS, 16)), "-c", "16"] if concurrent else ["-t", "1", "-c", "1"]
    env = dict(os.environ, BENCH_TOKEN=TOKEN)
    extra = [arg for header in headers for arg in ("-H", header)]
    out = run(["taskset", "-c", LOAD_CPUS, "wrk", *shape, *extra, "-d", f"{max(1, round(seconds))}s",
               "-s", WRK_SCRIPT, f"{scheme}://{address}{path}"], env=env, timeout=seconds + 60)
    line = re.search(r"^wrk (.*)$", out, re.M)
    if not line:
        raise BenchError(f"cannot read wrk's output:\n{out}")
    values = dict(item.split("=") for item in line.group(1).split())
    if int(values["socket_errors"]):
        raise BenchError(f"wrk saw socket errors:\n{out}")
    rate = int(values["requests"]) / (int(values["duration_us"]) / 1e6)
    return rate, f"p50 {values['p50_us']}us p99 {values['p99_us']}us", int(values["requests"])


# The bare peers of each front end: (name, program, arguments for the address "host:port").
PEERS = {
    "grpc": [("bare grpc++", "bare_grpc_server", lambda host, port: [f"{host}:{port}"]),
             ("bare nghttp2", "bare_nghttp2_server", lambda host, port: [host, str(port)])],
    "rest": [("bare Beast", "bare_beast_server", lambda host, port: [host, str(port)]),
             ("bare Beast per thread", "bare_beast_threads_server",
              lambda host, port: [host, str(port)])],
}
SPAWN_PEER = "spawn loop"
# The daemon again, serving its metrics address as well: its CPU time per call is set against
# the daemon's without it, as the median of the rounds' ratios.
METRICS_SIDE = "daemon with metrics"
METRICS_TARGET = 1.03
# What a coordinator's launch cycle can reach at best: one job's spawn loop (two files, the spawn,
# the reap) plus three round trips (launch, one status, forget) to the reference peer, one call
# at a time, all of the same round.
LAUNCH_LIMIT = "launch limit"
ROUND_TRIPS_PER_CYCLE = 3
FIRST_SLICE = f"first {SLICE:,}"
# The peer each front end's targets are set against: the least a server of its kind does, one
# connection on one thread from accept to close.
REFERENCE = {"grpc": "bare nghttp2", "rest": "bare Beast per thread"}
# The targets of the loads, as ratios to the reference: concurrent rates, one caller's rate (for
# gRPC a p50 at most 1.3x the reference's, one call at a time: a rate of at least 1/1.3), and
# the server's CPU time per answered request.
LOAD_TARGETS = {"grpc": {"concurrent": ">=0.4", "one": ">=0.77", "cpu": "<=3"},
                "rest": {"concurrent": ">=0.8", "one": ">=0.95", "cpu": "<=1.5"}}


@dataclass
class Figure:
    name: str
    unit: str
    target: str  # ">=0.9", "<=1.2" (ratios to the reference) or "<50" (absolute)
    reference: str = ""  # the peer that the target's ratio is taken against
    values: dict = field(default_factory=dict)  # side ("daemon" or a peer's name) -> values
    notes: list = field(default_factory=list)

    @property
    def daemon(self):
        return self.values.get("daemon", [])

    def peers(self):
        """The peers with values, in the order of PEERS."""
        known = [name for peers in PEERS.values() for name, *_ in peers] + [SPAWN_PEER,
                                                                             LAUNCH_LIMIT,
                                                                             METRICS_SIDE,
                                                                             FIRST_SLICE]
        return sorted((side for side in self.values if side != "daemon"), key=known.index)


FIGURES = {}


def record(key, name, unit, target, side, value, note="", reference=""):
    figure = FIGURES.setdefault(key, Figure(name, unit, target, reference))
    figure.values.setdefault(side, []).append(value)
    if note and side == "daemon":
        figure.notes.append(note)


GRPC_LOADS = [("grpc_can_take_c", "gRPC CanTakeJob -c16 -m8", "CanTakeJob", True),
              ("grpc_can_take_1", "gRPC CanTakeJob one at a time", "CanTakeJob", False),
              ("grpc_status_c", "gRPC JobStatus unknown -c16 -m8", "JobStatus", True),
              ("grpc_status_1", "gRPC JobStatus unknown one at a time", "JobStatus", False)]
REST_LOADS = [("rest_can_take_c", "REST GET /can-take-job -c16", "/can-take-job", True),
              ("rest_can_take_1", "REST GET /can-take-job one connection", "/can-take-job", False),
              ("rest_status_c", "REST GET /<runner>/<id> unknown -c16", "/bench/77", True),
              ("rest_status_1", "REST GET /<runner>/<id> unknown one connection", "/bench/77", False)]


class Server:
    """One server under the benchmark client's control: started, checked, stopped."""

    def __init__(self, kind, side, runner="/bin/true", jobs_dir=None, descriptors=None,
                 figures=True):
        """`descriptors`: the descriptor limit (soft, hard) for the server's run; `figures`:
        whether its start, memory and exit count among the figures of its kind."""
        self.kind, self.side, self.figures = kind, side, figures
        port = free_port()
        self.address = f"127.0.0.1:{port}"
        if side in ("daemon", METRICS_SIDE):
            program = [DAEMON, "--listen-address", self.address, "--nimbrel-runner-executable",
                       runner, "--jobs-directory", jobs_dir or JOBS_DIR] + \
                      (["--http1"] if kind == "rest" else []) + \
                      (["--metrics-address", f"127.0.0.1:{free_port()}"]
                       if side == METRICS_SIDE else [])
        else:
            name, binary, arguments = next(p for p in PEERS[kind] if p[0] == side)
            program = [os.path.join(BENCH, binary), *arguments("127.0.0.1", port)]
        self.stderr_file = os.path.join(WORK_DIR, f"{kind}-{side.replace(' ', '-')}.stderr")
        env = dict(os.environ, NIMBREL_PAAS_RUNNER_TOKEN=TOKEN)
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)) \
            if descriptors else None
        self.controller = subprocess.Popen(
            ["taskset", "-c", LOAD_CPUS, CLIENT, "serve", kind, self.address, TOKEN,
             self.stderr_file, "taskset", "-c", SERVER_CPUS, *program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=env, preexec_fn=limit)
        m = re.match(r"pid (\d+) first_call_us (\d+)", self.controller.stdout.readline())
        if not m:
            raise BenchError(f"{side} {kind} server did not start: {self.stderr()}")
        self.pid = int(m.group(1))
        self.record("start", f"{kind}: start to first answered call", "ms", "<=1.5",
                    int(m.group(2)) / 1000)
        self.check("after start")
        rss, threads = proc_status(self.pid)
        self.record("rss_idle", f"{kind}: idle RSS", "MiB", "<=2", rss / 1024)
        self.record("threads", f"{kind}: threads", "", "info", threads)

    def stderr(self):
        with open(self.stderr_file) as f:
            return f.read().strip()

    def record(self, key, name, unit, target, value, note=""):
        if not self.figures:
            return
        record(f"{self.kind}_{key}", name, unit, target, self.side, value, note,
               reference=PEERS[self.kind][0][0])

    def check(self, when):
        check(self.kind, self.address, f"from the {self.side} {when}")

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def load(self, target, concurrent, seconds=SECONDS):
        """Rate, latency note and the server's CPU time per answered request in µs."""
        before = self.cpu_seconds()
        if self.kind == "grpc":
            rate, note, answered = h2load(self.address, target, concurrent, seconds)
        else:
            rate, note, answered = wrk(self.address, target, concurrent, seconds)
        return rate, note, (self.cpu_seconds() - before) * 1e6 / max(answered, 1)

    def stop(self):
        rss, threads = proc_status(self.pid)
        self.record("rss_load", f"{self.kind}: RSS after the loads", "MiB", "info", rss / 1024)
        exit_ms, dropped, _ = self.terminate()
        self.record("sigterm", f"{self.kind}: SIGTERM to exit, idle", "ms", "<=2", exit_ms)
        if self.side == "daemon":
            self.record("dropped", f"{self.kind}: log lines dropped (must be 0)", "", "info",
                        dropped)

    def terminate(self):
        """SIGTERM, through the controller: the time to exit in ms, the log lines dropped and
        the processes of the server's group that outlived it (killed by the controller)."""
        self.controller.stdin.write("stop\n")
        self.controller.stdin.flush()
        stopped = self.controller.stdout.readline()
        self.controller.wait(timeout=60)
        m = re.match(r"exit_us (\d+) status (\d+) dropped (\d+) left (-?\d+)", stopped)
        if not m or m.group(2) != "0":
            raise BenchError(f"{self.side} {self.kind} server did not exit cleanly: "
                             f"{stopped.strip()} {self.stderr()}")
        return int(m.group(1)) / 1000, int(m.group(3)), int(m.group(4))

    def kill(self):
        if self.controller.poll() is None:
            self.controller.stdin.close()
            self.controller.wait(timeout=60)


def compare(kind, daemon_first):
    """The daemon and the peers of one front end, each load run on all of them back to back."""
    peers = [name for name, *_ in PEERS[kind]]
    sides = ["daemon", METRICS_SIDE, *peers] if daemon_first else \
        [*reversed(peers), METRICS_SIDE, "daemon"]
    servers = []
    try:
        for side in sides:
            servers.append(Server(kind, side))
        # A fresh server grows its pools and caches under its first second of load; that
        # second is not measured.
        warm_up = "CanTakeJob" if kind == "grpc" else "/can-take-job"
        for server in servers:
            server.load(warm_up, True, seconds=1)
        for i, (key, name, target, concurrent) in enumerate(GRPC_LOADS if kind == "grpc"
                                                           else REST_LOADS):
            for server in (servers if i % 2 == 0 else reversed(servers)):
                rate, note, cpu = server.load(target, concurrent)
                server.check(f"after {name}")
                targets = LOAD_TARGETS[kind]
                reference = REFERENCE[kind]
                record(key, name, "req/s", targets["concurrent" if concurrent else "one"],
                       server.side, rate, note, reference)
                record(f"{key}_cpu", name, "µs", targets["cpu"], server.side, cpu,
                       reference=reference)
        if JOBS:
            launch_cycles(kind, next(s for s in servers if s.side == "daemon"), daemon_first)
        for server in servers:
            server.stop()
    finally:
        for server in servers:
            server.kill()


def launch_cycles(kind, daemon, daemon_first):
    if not daemon_first:
        spawn_loop(kind)
    out = run(["taskset", "-c", LOAD_CPUS, CLIENT, "cycle", kind, daemon.address, TOKEN,
               str(JOBS)], timeout=600)
    daemon.check("after the launch cycles")
    m = re.search(r"jobs/s ([\d.]+) polls ([\d.]+)", out)
    record(f"{kind}_cycle", f"{kind}: launch cycle", "jobs/s", ">=0.9", "daemon",
           float(m.group(1)), reference=LAUNCH_LIMIT)
    record(f"{kind}_cycle_spawn", f"{kind}: launch cycle against the spawn loop", "jobs/s",
           ">=0.9", "daemon", float(m.group(1)), reference=SPAWN_PEER)
    record(f"{kind}_polls", f"{kind}: status polls until a job shows ended", "", "info", "daemon",
           float(m.group(2)))
    if daemon_first:
        spawn_loop(kind)


def spawn_loop(kind):
    out = run(["taskset", "-c", SERVER_CPUS, os.path.join(BENCH, "spawn_loop"), SPAWN_DIR,
               str(JOBS)])
    spawns = float(re.search(r"jobs/s ([\d.]+)", out).group(1))
    record(f"{kind}_cycle", f"{kind}: launch cycle", "jobs/s", ">=0.9", SPAWN_PEER, spawns,
           reference=LAUNCH_LIMIT)
    record(f"{kind}_cycle_spawn", f"{kind}: launch cycle against the spawn loop", "jobs/s",
           ">=0.9", SPAWN_PEER, spawns, reference=SPAWN_PEER)
    one_call = FIGURES[f"{kind}_can_take_1"].values[REFERENCE[kind]][-1]
    record(f"{kind}_cycle", f"{kind}: launch cycle", "jobs/s", ">=0.9", LAUNCH_LIMIT,
           1 / (1 / spawns + ROUND_TRIPS_PER_CYCLE / one_call), reference=LAUNCH_LIMIT)


def room_for_running_jobs(count):
    """The descriptor limit (soft, hard) for a daemon with `count` running jobs, or why this
    machine cannot hold them. The processes come first: the pid limit counts every thread."""
    margin = 1024
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    with open("/proc/sys/kernel/threads-max") as f:
        threads_max = int(f.read())
    with open("/proc/loadavg") as f:
        in_use = int(f.read().split()[3].partition("/")[2])
    if in_use + count + margin > min(pid_max, threads_max):
        return None, (f"{in_use:,} processes and threads run, pid_max is {pid_max:,} and "
                      f"threads-max {threads_max:,}: no room for {count:,} more")
    processes, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    if os.geteuid() != 0 and processes != resource.RLIM_INFINITY and processes < in_use + count:
        return None, f"the process limit of this user is {processes:,}"
    with open("/proc/self/cgroup") as f:
        group = next((line.strip()[3:] for line in f if line.startswith("0::")), None)
    limit_file = f"/sys/fs/cgroup{group}/pids.max" if group else ""
    if os.path.exists(limit_file):
        with open(limit_file) as f, open(limit_file.replace(".max", ".current")) as g:
            most, current = f.read().strip(), int(g.read())
        if most != "max" and current + count + margin > int(most):
            return None, f"the cgroup's pids.max is {int(most):,} with {current:,} in use"
    # One descriptor per running job (its pidfd), and the daemon's own. The daemon raises its
    # soft limit to the hard one itself (and gives its runners the soft one back): the hard
    # limit is what must be raised.
    needed = count + margin
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        with open("/proc/sys/fs/nr_open") as f:
            if os.geteuid() != 0 or int(f.read()) < needed:
                return None, f"the descriptor limit is {hard:,}, {needed:,} are needed"
        hard = needed
    return (soft, hard), ""


def running_jobs(kind, descriptors):
    """A daemon of its own takes RUNNING_JOBS launches from one caller and keeps them running."""
    jobs_dir = tempfile.mkdtemp(prefix=f"running-{kind}-", dir=WORK_DIR)
    server = Server(kind, "daemon", runner=WAITING_RUNNER, jobs_dir=jobs_dir,
                    descriptors=descriptors, figures=False)
    try:
        out = run(["taskset", "-c", LOAD_CPUS, CLIENT, "fill", kind, server.address, TOKEN,
                   str(RUNNING_JOBS)], timeout=600)
        m = re.search(r"first ([\d.]+) last ([\d.]+) all ([\d.]+)", out)
        running = f"{RUNNING_JOBS:,} running"
        name = f"{kind}: launches to {running}, last {SLICE:,}"
        record(f"{kind}_fill", name, "jobs/s", ">=0.8", "daemon", float(m.group(2)),
               reference=FIRST_SLICE)
        record(f"{kind}_fill", name, "jobs/s", ">=0.8", FIRST_SLICE, float(m.group(1)),
               reference=FIRST_SLICE)
        record(f"{kind}_fill_all", f"{kind}: launches to {running}, all", "jobs/s", "info",
               "daemon", float(m.group(3)))
        rss, threads = proc_status(server.pid)
        record(f"{kind}_fill_rss", f"{kind}: RSS, {running}", "MiB", "info", "daemon",
               rss / 1024)
        record(f"{kind}_fill_threads", f"{kind}: threads, {running}", "", "info", "daemon",
               threads)
        exit_ms, _, left = server.terminate()
        record(f"{kind}_fill_sigterm", f"{kind}: SIGTERM to exit, {running}", "ms", "info",
               "daemon", exit_ms)
        record(f"{kind}_fill_left", f"{kind}: runners left after the exit (must be 0)", "",
               "info", "daemon", left)
    finally:
        server.kill()
        shutil.rmtree(jobs_dir, ignore_errors=True)


def spread(values):
    if len(values) < 2:
        return ""
    median = statistics.median(values)
    return f"±{(max(values) - min(values)) / 2 / median * 100:.0f}%" if median else ""


def ratio_to(figure, peer):
    """The median of the rounds' ratios daemon/peer: the two ran back to back in each round,
    which is steadier on a shared machine than the ratio of the two medians."""
    pairs = [x / y for x, y in zip(figure.daemon, figure.values.get(peer, [])) if y]
    return statistics.median(pairs) if pairs else None


def verdict(figure, ratio):
    target = figure.target
    if target == "info":
        return ""
    if target.startswith("<") and not target.startswith("<="):
        return "ok" if statistics.median(figure.daemon) < float(target[1:]) else "MISSED"
    if ratio is None:
        return ""
    bound = float(target[2:])
    return "ok" if (ratio >= bound if target.startswith(">=") else ratio <= bound) else "MISSED"


def fmt(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.2f}" if value < 10 else f"{value:.1f}"


# The start-up, idle memory and exit targets are set against the bare Beast server in both
# modes: the gRPC daemon's figures are compared with that round's bare Beast figures from the
# REST rounds.
AGAINST_BARE_BEAST = {"grpc_start": "rest_start", "grpc_rss_idle": "rest_rss_idle",
                      "grpc_sigterm": "rest_sigterm"}
# What gRPC mode may cost at idle beyond REST mode: figure -> allowance in its unit.
GRPC_OVER_REST = {"rss_idle": 1.0, "threads": 1}


def peer_cell(figure, peer):
    """A peer's median with its spread and the daemon's ratio to it: "32,400 ±3% (0.61)"."""
    values = figure.values.get(peer)
    if not values:
        return "-"
    ratio = ratio_to(figure, peer)
    return f"{fmt(statistics.median(values))} {spread(values)}" + \
        (f" ({ratio:.2f})" if ratio else "")


def table(kind):
    peers = [name for name, *_ in PEERS[kind]]
    lines = [f"{'figure':<48} {'unit':>6} {'daemon':>14} " +
             " ".join(f"{peer:>24}" for peer in peers) + f"  target (vs {REFERENCE[kind]})",
             "-" * (72 + 25 * len(peers) + 28)]
    order = [k for k, *_ in (GRPC_LOADS if kind == "grpc" else REST_LOADS)] + \
        [f"{kind}_{key}" for key in ("cycle", "cycle_spawn", "polls", "fill", "fill_all",
                                     "fill_rss", "fill_threads", "fill_sigterm", "fill_left",
                                     "start", "rss_idle", "rss_load", "threads", "sigterm",
                                     "dropped")]
    for key in order:
        figure = FIGURES.get(key)
        if not figure or not figure.daemon:
            continue
        daemon = f"{fmt(statistics.median(figure.daemon))} {spread(figure.daemon)}"
        cells = [peer_cell(figure, peer) for peer in peers]
        others = [peer for peer in figure.peers() if peer not in peers]
        cells += [f"{peer}: {peer_cell(figure, peer)}" for peer in others]
        target = figure.target.replace("info", "")
        against = f" vs {figure.reference}" if target and figure.reference and \
            figure.reference != REFERENCE[kind] else ""
        lines.append(f"{figure.name:<48} {figure.unit:>6} {daemon:>14} " +
                     " ".join(f"{cell:>24}" for cell in cells) +
                     f"  {target}{against} {verdict(figure, ratio_to(figure, figure.reference))}")
    return lines


def mode_gaps():
    """gRPC mode's idle figures over REST mode's: the median of the rounds' differences."""
    lines = []
    for key, allowance in GRPC_OVER_REST.items():
        grpc, rest = FIGURES.get(f"grpc_{key}"), FIGURES.get(f"rest_{key}")
        if not grpc or not rest or not grpc.daemon or not rest.daemon:
            continue
        gap = statistics.median(g - r for g, r in zip(grpc.daemon, rest.daemon))
        name = grpc.name.partition(": ")[2]
        lines.append(f"gRPC mode over REST mode, {name}: {gap:+.2f} {grpc.unit}".rstrip() +
                     f"  target <= +{allowance:g} {'ok' if gap <= allowance else 'MISSED'}")
    return lines + [""] if lines else []


def report():
    for key, rest_key in AGAINST_BARE_BEAST.items():
        if key in FIGURES and rest_key in FIGURES:
            reference = PEERS["rest"][0][0]
            FIGURES[key].values[reference] = list(FIGURES[rest_key].values.get(reference, []))
            FIGURES[key].reference = reference
    lines = ["The daemon's standard output goes to a pipe that the benchmark client reads and",
             "discards, as a journal would: every log line is formatted and written.", ""]
    for kind in FRONT_ENDS:
        lines += table(kind) + [""]
        dropped = FIGURES.get(f"{kind}_dropped")
        if dropped and any(dropped.daemon):
            lines += [f"{kind}: the daemon dropped log lines: its figures do not count.", ""]
    lines += mode_gaps()
    lines.append("server CPU time per answered request (user + system, all threads; steadier than")
    lines.append("the rates when other work shares the machine), with the daemon's ratio:")
    for key, *_ in GRPC_LOADS + REST_LOADS:
        figure = FIGURES.get(f"{key}_cpu")
        if not figure or not figure.daemon or not figure.peers():
            continue
        cells = [f"{peer} {statistics.median(figure.values[peer]):6.1f} µs "
                 f"({ratio_to(figure, peer) or 0:.2f})" for peer in figure.peers()]
        ratio = ratio_to(figure, figure.reference)
        lines.append(f"  {figure.name:<42} {statistics.median(figure.daemon):6.1f} µs; " +
                     "; ".join(cells) + f"  {figure.target} vs {figure.reference} "
                     f"{verdict(figure, ratio)}")
    lines.append("")
    lines.append(f"{METRICS_SIDE} over the daemon without, server CPU time per answered request")
    lines.append("(the median of the rounds' ratios; the two ran back to back in each round):")
    for key, *_ in GRPC_LOADS + REST_LOADS:
        figure = FIGURES.get(f"{key}_cpu")
        if not figure or not figure.daemon or not figure.values.get(METRICS_SIDE):
            continue
        pairs = [on / off for on, off in zip(figure.values[METRICS_SIDE], figure.daemon) if off]
        ratio = statistics.median(pairs)
        lines.append(f"  {figure.name:<42} {ratio:.3f}  target <={METRICS_TARGET:g} "
                     f"{'ok' if ratio <= METRICS_TARGET else 'MISSED'}")
    lines.append("")
    lines.append("daemon latency per load (median round): ")
    for key, *_ in GRPC_LOADS + REST_LOADS:
        figure = FIGURES.get(key)
        if figure and figure.notes:
            lines.append(f"  {figure.name:<46} {figure.notes[len(figure.notes) // 2]}")
    return "\n".join(lines)


def main():
    global WORK_DIR, JOBS_DIR, SPAWN_DIR
    for tool in ("h2load", "wrk", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing (scripts/install-deps installs it)")
    for binary in (DAEMON, CLIENT):
        if not os.path.exists(binary):
            sys.exit(f"bench: {binary} is missing; build first (make bench does)")
    WORK_DIR = tempfile.mkdtemp(prefix="nprh-bench-")
    JOBS_DIR = os.path.join(WORK_DIR, "jobs")
    SPAWN_DIR = os.path.join(WORK_DIR, "spawn")
    os.makedirs(JOBS_DIR)
    os.makedirs(SPAWN_DIR)
    with open(os.path.join(WORK_DIR, "empty-message"), "wb") as f:
        f.write(b"\0\0\0\0\0")
    print(f"bench: {ROUNDS} rounds, {SECONDS:g} s per load, {JOBS} launch cycles, "
          f"{RUNNING_JOBS} running jobs; servers on cores {SERVER_CPUS}, load tools on "
          f"{LOAD_CPUS}; {os.cpu_count()} cores", file=sys.stderr)
    descriptors = None
    if RUNNING_JOBS:
        descriptors, why_not = room_for_running_jobs(RUNNING_JOBS)
        if not descriptors:
            print(f"bench: leaving the {RUNNING_JOBS:,} running jobs out: {why_not}",
                  file=sys.stderr)
    tls = TlsRows(WORK_DIR, DAEMON, JOBS_DIR, TOKEN, SERVER_CPUS, h2load, wrk) if TLS else None
    try:
        for r in range(ROUNDS):
            print(f"bench: round {r + 1}/{ROUNDS}", file=sys.stderr)
            for i, kind in enumerate(FRONT_ENDS):
                compare(kind, daemon_first=(r + i) % 2 == 0)
                if descriptors:
                    running_jobs(kind, descriptors)
            if tls:
                tls.round(daemon_first=r % 2 == 0, seconds=SECONDS)
    except BenchError as error:
        print(report())
        if tls:
            print("\n".join(tls.table()))
        sys.exit(f"bench: {error}")
    finally:
        shutil.rmtree(WORK_DIR, ignore_errors=True)
    print(report())
    if tls:
        print("\n".join(tls.table()))


if __name__ == "__main__":
    main()
