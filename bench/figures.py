"""The figures of a benchmark run: its rows, their targets and the tables that show them.

A figure holds, for each side (the daemon, a peer, the spawn loop, ...), one value per round. A
ratio is the median of the rounds' own ratios daemon/peer: the two ran back to back in each
round, which is steadier on a shared machine than the ratio of the two medians. A target is a
bound on the ratio to the figure's reference peer ("<=1.5"), or on the daemon's median alone
("<50"); "info" has none.
"""

import statistics
from dataclasses import dataclass, field

import nginx_peer

BARE_BEAST = "bare Beast"
NGINX_PEER = "nginx"
# The peers of each front end, in the order of the tables' columns; nginx where it is installed.
PEERS = {"grpc": ["bare grpc++", "bare nghttp2"],
         "rest": [BARE_BEAST, "bare Beast per thread"] + ([NGINX_PEER] if nginx_peer.NGINX else [])}
SPAWN_PEER = "spawn loop"
# The daemon again, serving its metrics address as well: its CPU time per call is set against
# the daemon's without it, as the median of the rounds' ratios.
METRICS_SIDE = "daemon with metrics"
METRICS_TARGET = 1.03
# What a coordinator's launch cycle can reach at best (see the runner's launch_cycles).
LAUNCH_LIMIT = "launch limit"
# Launches per slice of the many running jobs: the first slice's rate is set against the last's.
SLICE = 1000
FIRST_SLICE = f"first {SLICE:,}"
# The peer each front end's targets are set against: the least a server of its kind does, one
# connection on one thread from accept to close.
REFERENCE = {"grpc": "bare nghttp2", "rest": "bare Beast per thread"}
# The targets of the loads, as ratios to the reference: concurrent rates, one caller's rate and
# the server's CPU time per answered request; REST's concurrent rates against nginx as well.
LOAD_TARGETS = {"grpc": {"concurrent": ">=0.75", "one": ">=0.95", "cpu": "<=1.5"},
                "rest": {"concurrent": ">=0.9", "one": ">=0.95", "cpu": "<=1.5"}}
NGINX_TARGET = ">=0.8"
# The start-up is set against the bare server of each mode; the idle memory and the exit against
# bare Beast in both modes (see AGAINST_BARE_BEAST).
START_REFERENCE = {"grpc": "bare nghttp2", "rest": BARE_BEAST}
# The idle memory and exit targets of gRPC mode: the daemon's figures are compared with that
# round's bare Beast figures from the REST servers.
AGAINST_BARE_BEAST = {"grpc_rss_idle": "rest_rss_idle", "grpc_sigterm": "rest_sigterm"}
# What gRPC mode may cost at idle beyond REST mode: figure -> allowance in its unit.
GRPC_OVER_REST = {"rss_idle": 1.0, "threads": 1}

# (key, name, method or path, connections); a gRPC connection carries 8 calls at a time.
GRPC_LOADS = [("grpc_can_take_c", "gRPC CanTakeJob -c16 -m8", "CanTakeJob", 16),
              ("grpc_can_take_1", "gRPC CanTakeJob one at a time", "CanTakeJob", 1),
              ("grpc_status_c", "gRPC JobStatus unknown -c16 -m8", "JobStatus", 16),
              ("grpc_status_1", "gRPC JobStatus unknown one at a time", "JobStatus", 1)]
REST_LOADS = [("rest_can_take_c", "REST GET /can-take-job -c16", "/can-take-job", 16),
              ("rest_can_take_c64", "REST GET /can-take-job -c64", "/can-take-job", 64),
              ("rest_can_take_1", "REST GET /can-take-job one connection", "/can-take-job", 1),
              ("rest_status_c", "REST GET /<runner>/<id> unknown -c16", "/bench/77", 16),
              ("rest_status_c64", "REST GET /<runner>/<id> unknown -c64", "/bench/77", 64),
              ("rest_status_1", "REST GET /<runner>/<id> unknown one connection", "/bench/77", 1)]
# The rows of a front end's table after its loads, by key without the front end's prefix.
ROWS_AFTER_LOADS = ("cycle", "cycle_spawn", "polls", "fill", "fill_all", "fill_rss",
                    "fill_threads", "fill_sigterm", "fill_left", "start", "rss_idle", "rss_load",
                    "threads", "sigterm", "dropped")


@dataclass
class Figure:
    name: str
    unit: str
    target: str  # ">=0.9", "<=1.2" (ratios to the reference) or "<50" (absolute)
    reference: str = ""  # the peer that the target's ratio is taken against
    values: dict = field(default_factory=dict)  # side ("daemon" or a peer's name) -> values
    notes: list = field(default_factory=list)
    also: list = field(default_factory=list)  # further targets: (target, peer)

    def targets(self):
        return [(self.target, self.reference), *self.also]

    @property
    def daemon(self):
        return self.values.get("daemon", [])

    def peers(self):
        """The peers with values, in the order of PEERS."""
        known = [name for peers in PEERS.values() for name in peers] + \
            [SPAWN_PEER, LAUNCH_LIMIT, METRICS_SIDE, FIRST_SLICE]
        return sorted((side for side in self.values if side != "daemon"), key=known.index)


FIGURES = {}


def record(key, name, unit, target, side, value, note="", reference="", also=()):
    figure = FIGURES.setdefault(key, Figure(name, unit, target, reference, also=list(also)))
    figure.values.setdefault(side, []).append(value)
    if note and side == "daemon":
        figure.notes.append(note)


def spread(values):
    if len(values) < 2:
        return ""
    median = statistics.median(values)
    return f"±{(max(values) - min(values)) / 2 / median * 100:.0f}%" if median else ""


def ratio_to(figure, peer):
    """The median of the rounds' ratios daemon/peer."""
    pairs = [x / y for x, y in zip(figure.daemon, figure.values.get(peer, [])) if y]
    return statistics.median(pairs) if pairs else None


def verdict(figure, target, ratio):
    if target == "info":
        return ""
    if target.startswith("<") and not target.startswith("<="):
        return "ok" if statistics.median(figure.daemon) < float(target[1:]) else "MISSED"
    if ratio is None:
        return "not measured"
    bound = float(target[2:])
    return "ok" if (ratio >= bound if target.startswith(">=") else ratio <= bound) else "MISSED"


def fmt(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.2f}" if value < 10 else f"{value:.1f}"


def peer_cell(figure, peer):
    """A peer's median with its spread and the daemon's ratio to it: "32,400 ±3% (0.61)"."""
    values = figure.values.get(peer)
    if not values:
        return "-"
    ratio = ratio_to(figure, peer)
    return f"{fmt(statistics.median(values))} {spread(values)}" + \
        (f" ({ratio:.2f})" if ratio else "")


def table(kind):
    peers = PEERS[kind]
    lines = [f"{'figure':<48} {'unit':>6} {'daemon':>14} " +
             " ".join(f"{peer:>24}" for peer in peers) + f"  target (vs {REFERENCE[kind]})",
             "-" * (72 + 25 * len(peers) + 28)]
    order = [k for k, *_ in (GRPC_LOADS if kind == "grpc" else REST_LOADS)] + \
        [f"{kind}_{key}" for key in ROWS_AFTER_LOADS]
    for key in order:
        figure = FIGURES.get(key)
        if not figure or not figure.daemon:
            continue
        daemon = f"{fmt(statistics.median(figure.daemon))} {spread(figure.daemon)}"
        cells = [peer_cell(figure, peer) for peer in peers]
        others = [peer for peer in figure.peers() if peer not in peers]
        cells += [f"{peer}: {peer_cell(figure, peer)}" for peer in others]
        lines.append(f"{figure.name:<48} {figure.unit:>6} {daemon:>14} " +
                     " ".join(f"{cell:>24}" for cell in cells) + "  " +
                     "; ".join(target_cell(figure, target, peer, REFERENCE[kind])
                               for target, peer in figure.targets() if target != "info"))
    return lines


def target_cell(figure, target, peer, reference):
    """A target with its verdict: ">=0.9 ok", or ">=0.8 vs nginx MISSED" where the peer is
    not the table's reference."""
    against = f" vs {peer}" if peer and peer != reference else ""
    return f"{target}{against} {verdict(figure, target, ratio_to(figure, peer))}"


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


def report(front_ends):
    """The tables of the front ends `front_ends` and the lists after them, as text."""
    for key, rest_key in AGAINST_BARE_BEAST.items():
        if key in FIGURES and rest_key in FIGURES:
            FIGURES[key].values[BARE_BEAST] = list(FIGURES[rest_key].values.get(BARE_BEAST, []))
    lines = ["The daemon's standard output goes to a pipe that the benchmark client reads and",
             "discards, as a journal would: every log line is formatted and written.", ""]
    for kind in front_ends:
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
        lines.append(f"  {figure.name:<42} {statistics.median(figure.daemon):6.1f} µs; " +
                     "; ".join(cells) + "  " +
                     target_cell(figure, figure.target, figure.reference, ""))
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
