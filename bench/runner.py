#!/usr/bin/env python3
"""Measures the daemon against the bare baselines, side by side and interleaved.

Each front end has its peers: bare servers that check nothing, and for REST nginx
(bench/nginx_peer.py) where it is installed. The rows, their targets and the tables are
bench/figures.py's. Each round starts every server afresh, pinned to the server cores, and drives
it with the load tools pinned to other cores. The order flips from round to round (daemon then
the peers, then the peers in reverse and the daemon, ...), so that drifts of the machine hit
both sides alike. Before and after every load the benchmark client checks the answers: load
tools count any HTTP 200 as a success, and a server answering errors fast is not being measured.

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
import subprocess
import sys
import tempfile

import nginx_peer
from figures import (BARE_BEAST, FIGURES, FIRST_SLICE, GRPC_LOADS, LAUNCH_LIMIT, LOAD_TARGETS,
                     METRICS_SIDE, NGINX_PEER, NGINX_TARGET, PEERS, REFERENCE, REST_LOADS, SLICE,
                     SPAWN_PEER, START_REFERENCE, record, report)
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


def default_cpus():
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 4:
        sys.exit(f"bench: needs at least 4 cores for pinning, this machine offers {len(available)}")
    server = available[:2]
    load = available[2:6]
    return ",".join(map(str, server)), ",".join(map(str, load))


def cores(cpus):
    """The number of cores in a taskset list such as "0,1" or "2-5"."""
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


SERVER_CPUS, LOAD_CPUS = default_cpus()
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", SERVER_CPUS)
LOAD_CPUS = os.environ.get("BENCH_LOAD_CPUS", LOAD_CPUS)
# One load tool thread per load core; nginx runs a worker per server core.
LOAD_THREADS, SERVER_CORES = cores(LOAD_CPUS), cores(SERVER_CPUS)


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


def wrk(address, path, connections, seconds=SECONDS, scheme="http", headers=()):
    shape = ["-t", str(min(LOAD_THREADS, connections)), "-c", str(connections)]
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


def bare(binary, *, one_argument=False):
    """A bare peer's command for the address "host:port": the address as one argument or as
    host and port."""
    return lambda address: [os.path.join(BENCH, binary),
                            *([address] if one_argument else address.split(":"))]


# The peers' commands for the address "host:port".
PEER_COMMANDS = {
    "bare grpc++": bare("bare_grpc_server", one_argument=True),
    "bare nghttp2": bare("bare_nghttp2_server"),
    BARE_BEAST: bare("bare_beast_server"),
    "bare Beast per thread": bare("bare_beast_threads_server"),
    NGINX_PEER: lambda address: nginx_peer.command(os.path.join(WORK_DIR, "nginx"), address,
                                                   SERVER_CORES),
}
# What a coordinator's launch cycle can reach at best (LAUNCH_LIMIT): one job's spawn loop (two
# files, the spawn, the reap) plus three round trips (launch, one status, forget) to the
# reference peer, one call at a time, all of the same round.
ROUND_TRIPS_PER_CYCLE = 3


class Server:
    """One server under the benchmark client's control: started, checked, stopped."""

    def __init__(self, kind, side, runner="/bin/true", jobs_dir=None, descriptors=None,
                 figures=True):
        """`descriptors`: the descriptor limit (soft, hard) for the server's run; `figures`:
        whether its start, memory and exit count among the figures of its kind. nginx's do not:
        it is a master process and its workers, the figures those of one process."""
        self.kind, self.side = kind, side
        self.figures = figures and side != NGINX_PEER
        self.address = f"127.0.0.1:{free_port()}"
        if side in ("daemon", METRICS_SIDE):
            program = [DAEMON, "--listen-address", self.address, "--nimbrel-runner-executable",
                       runner, "--jobs-directory", jobs_dir or JOBS_DIR] + \
                      (["--http1"] if kind == "rest" else []) + \
                      (["--metrics-address", f"127.0.0.1:{free_port()}"]
                       if side == METRICS_SIDE else [])
        else:
            program = PEER_COMMANDS[side](self.address)
        self.stderr_file = os.path.join(WORK_DIR, f"{kind}-{side.replace(' ', '-')}.stderr")
        env = dict(os.environ, NIMBREL_PAAS_RUNNER_TOKEN=TOKEN)
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)) \
            if descriptors else None
        self.controller = subprocess.Popen(
            ["taskset", "-c", LOAD_CPUS, CLIENT, "serve", kind, self.address, TOKEN,
             self.stderr_file, "taskset", "-c", SERVER_CPUS, *program],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, preexec_fn=limit)
        m = re.match(r"pid (\d+) first_call_us (\d+)", self.controller.stdout.readline())
        if not m:
            raise BenchError(f"{side} {kind} server did not start: {self.stderr()}")
        self.pid = int(m.group(1))
        self.record("start", f"{kind}: start to first answered call", "ms", "<=1.3",
                    int(m.group(2)) / 1000, reference=START_REFERENCE[kind])
        self.check("after start")
        rss, threads = proc_status(self.pid)
        self.record("rss_idle", f"{kind}: idle RSS", "MiB", "<=1.5", rss / 1024)
        self.record("threads", f"{kind}: threads", "", "info", threads)

    def stderr(self):
        with open(self.stderr_file) as f:
            return f.read().strip()

    def record(self, key, name, unit, target, value, reference=BARE_BEAST):
        if self.figures:
            record(f"{self.kind}_{key}", name, unit, target, self.side, value, reference=reference)

    def check(self, when):
        check(self.kind, self.address, f"from the {self.side} {when}")

    def cpu_seconds(self):
        """User and system time of the server and of its children (nginx's workers)."""
        pids = [str(self.pid)]
        for task in os.listdir(f"/proc/{self.pid}/task"):
            with open(f"/proc/{self.pid}/task/{task}/children") as f:
                pids += f.read().split()
        ticks = 0
        for pid in pids:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            ticks += int(fields[11]) + int(fields[12])
        return ticks / os.sysconf("SC_CLK_TCK")

    def load(self, target, connections, seconds=SECONDS):
        """Rate, latency note and the server's CPU time per answered request in µs."""
        before = self.cpu_seconds()
        if self.kind == "grpc":
            rate, note, answered = h2load(self.address, target, connections > 1, seconds)
        else:
            rate, note, answered = wrk(self.address, target, connections, seconds)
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
    peers = PEERS[kind]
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
            server.load(warm_up, 16, seconds=1)
        targets, reference = LOAD_TARGETS[kind], REFERENCE[kind]
        for i, (key, name, target, connections) in enumerate(GRPC_LOADS if kind == "grpc"
                                                            else REST_LOADS):
            against_nginx = [(NGINX_TARGET, NGINX_PEER)] \
                if connections > 1 and NGINX_PEER in peers else []
            for server in (servers if i % 2 == 0 else reversed(servers)):
                rate, note, cpu = server.load(target, connections)
                server.check(f"after {name}")
                record(key, name, "req/s", targets["one" if connections == 1 else "concurrent"],
                       server.side, rate, note, reference, also=against_nginx)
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
    for group in pids_cgroups():
        with open(f"{group}/pids.max") as f, open(f"{group}/pids.current") as g:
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
            if not may_raise_hard_limits() or int(f.read()) < needed:
                return None, (f"the descriptor limit is {hard:,}, {needed:,} are needed, and "
                              f"raising it takes CAP_SYS_RESOURCE and fs.nr_open >= {needed:,}")
        hard = needed
    return (soft, hard), ""


def may_raise_hard_limits():
    """Whether this process holds CAP_SYS_RESOURCE (bit 24), which raising a hard limit takes:
    a container's root may lack it."""
    with open("/proc/self/status") as f:
        effective = next(line.split()[1] for line in f if line.startswith("CapEff:"))
    return (int(effective, 16) >> 24) & 1 == 1


def pids_cgroups():
    """The directories of this process's cgroups that may limit its processes: the unified
    hierarchy's and the pids controller's of a version 1 hierarchy, where they exist."""
    groups = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.strip().split(":", 2)
            if controllers == "":
                groups.append(f"/sys/fs/cgroup{path}")
            elif "pids" in controllers.split(","):
                groups.append(f"/sys/fs/cgroup/pids{path}")
    return [group for group in groups if os.path.exists(f"{group}/pids.max")]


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
    if not nginx_peer.NGINX:
        print("bench: nginx is not installed (bench/run installs nginx-light): the REST tables "
              "leave the nginx column and its targets out, the TLS table its handshake row",
              file=sys.stderr)
    tls = TlsRows(WORK_DIR, DAEMON, JOBS_DIR, TOKEN, SERVER_CPUS, SERVER_CORES, h2load, wrk) \
        if TLS else None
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
        print(report(FRONT_ENDS))
        if tls:
            print("\n".join(tls.table()))
        sys.exit(f"bench: {error}")
    finally:
        shutil.rmtree(WORK_DIR, ignore_errors=True)
    print(report(FRONT_ENDS))
    if tls:
        print("\n".join(tls.table()))


if __name__ == "__main__":
    main()
