"""The benchmark's TLS rows, round by round beside the others.

Keep-alive throughput: each front end's daemon over TLS against the same daemon in plaintext,
under the same loads (h2load for gRPC, wrk for REST, CanTakeJob and GET /can-take-job, 16
connections); target at least 0.85x. Full handshakes: a new TLS connection for each call
(wrk with "Connection: close") to the REST daemon against nginx serving a fixed answer over
TLS (bench/nginx.conf, the template of the REST rows' nginx as well, with one worker per
server core), both on the server cores with an ECDSA P-256 certificate, TLS 1.3, nginx's
session tickets and access log off; target at least 0.8x. The load tools resume no session, so every
call is a full handshake. The order of the two sides flips from round to round; a ratio is the
median of the rounds' ratios.
"""

import os
import socket
import statistics
import subprocess
import time

import nginx_peer

ROWS = [  # key, name, peer, target
    ("grpc_tls", "gRPC CanTakeJob -c16 -m8 over TLS", "daemon plaintext", 0.85),
    ("rest_tls", "REST GET /can-take-job -c16 over TLS", "daemon plaintext", 0.85),
    ("handshakes", "REST full handshakes, a connection per call", "nginx", 0.8),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} did not listen within 20 s")


class TlsRows:
    def __init__(self, work_dir, daemon, jobs_dir, token, server_cpus, server_cores, h2load,
                 wrk):
        self.dir = os.path.join(work_dir, "tls")
        os.makedirs(self.dir)
        self.daemon, self.jobs_dir, self.token = daemon, jobs_dir, token
        self.server_cpus, self.server_cores = server_cpus, server_cores
        self.h2load, self.wrk = h2load, wrk
        self.values = {key: {} for key, *_ in ROWS}
        self.nginx = nginx_peer.NGINX
        self._certificate()

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True)

    def _certificate(self):
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        self._openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
                      "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE")
        self._openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj",
                      "/CN=localhost")
        with open(os.path.join(self.dir, "server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self._openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                      "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out",
                      "server.crt")

    def _start_daemon(self, kind, tls):
        port = free_port()
        args = [self.daemon, "--listen-address", f"127.0.0.1:{port}",
                "--nimbrel-runner-executable", "/bin/true", "--jobs-directory", self.jobs_dir]
        if kind == "rest":
            args.append("--http1")
        if tls:
            args += ["--tls-certificate", os.path.join(self.dir, "server.crt"),
                     "--tls-private-key", os.path.join(self.dir, "server.key")]
        # Its log lines are discarded; the plaintext side's alike.
        process = subprocess.Popen(["taskset", "-c", self.server_cpus, *args],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, NIMBREL_PAAS_RUNNER_TOKEN=self.token))
        wait_for_port(port, process, f"the {kind} daemon")
        return process, f"127.0.0.1:{port}"

    def _start_nginx(self):
        port = free_port()
        nginx = nginx_peer.command(os.path.join(self.dir, "nginx"), f"127.0.0.1:{port}",
                                   self.server_cores,
                                   certificate=(os.path.join(self.dir, "server.crt"),
                                                os.path.join(self.dir, "server.key")))
        process = subprocess.Popen(["taskset", "-c", self.server_cpus, *nginx],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port, process, "nginx")
        return process, f"127.0.0.1:{port}"

    @staticmethod
    def _stop(process):
        process.terminate()
        process.wait(timeout=30)

    def _load(self, kind, address, scheme, headers, seconds):
        if kind == "grpc":
            return self.h2load(address, "CanTakeJob", True, seconds, scheme=scheme)[0]
        return self.wrk(address, "/can-take-job", 16, seconds, scheme=scheme,
                        headers=headers)[0]

    def _pair(self, key, sides, daemon_first, seconds):
        """Measures both sides of a row, each on a fresh server: name -> (start, kind, scheme,
        headers). The daemon goes first or last."""
        names = list(sides) if daemon_first else list(reversed(sides))
        for name in names:
            start, kind, scheme, headers = sides[name]
            process, address = start()
            try:
                self._load(kind, address, scheme, headers, 1)  # warm-up, not measured
                rate = self._load(kind, address, scheme, headers, seconds)
                self.values[key].setdefault(name, []).append(rate)
            finally:
                self._stop(process)

    def round(self, daemon_first, seconds):
        for kind in ("grpc", "rest"):
            self._pair(f"{kind}_tls", {
                "daemon": (lambda kind=kind: self._start_daemon(kind, True), kind, "https", ()),
                "daemon plaintext": (lambda kind=kind: self._start_daemon(kind, False), kind,
                                     "http", ()),
            }, daemon_first, seconds)
        if self.nginx:
            close = ["Connection: close"]
            self._pair("handshakes", {
                "daemon": (lambda: self._start_daemon("rest", True), "rest", "https", close),
                "nginx": (self._start_nginx, "rest", "https", close),
            }, daemon_first, seconds)

    def table(self):
        lines = ["TLS (ECDSA P-256, TLS 1.3; ratio: the median of the rounds' daemon/peer):",
                 f"{'figure':<48} {'unit':>6} {'daemon':>12} {'peer':>28}  target"]
        for key, name, peer, target in ROWS:
            daemon, other = self.values[key].get("daemon", []), self.values[key].get(peer, [])
            if not daemon or not other:
                missing = "nginx is not installed" if key == "handshakes" and not self.nginx \
                    else "not measured"
                lines.append(f"{name:<48} {'req/s':>6} {'-':>12} {peer + ': -':>28}  {missing}")
                continue
            ratio = statistics.median(d / p for d, p in zip(daemon, other) if p)
            verdict = "ok" if ratio >= target else "MISSED"
            lines.append(f"{name:<48} {'req/s':>6} {statistics.median(daemon):>12,.0f} "
                         f"{peer + ': ' + format(statistics.median(other), ',.0f'):>28} "
                         f" >={target:g} ({ratio:.2f}) {verdict}")
        return lines
