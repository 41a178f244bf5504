#!/usr/bin/env python3
"""Reads the time line a worker of a QUORVEX_LAT_TRACE build writes (src/proxy/lat_trace.h)
and prints where keep-alive requests spend their time.

usage: QUORVEX_LAT_TRACE=/tmp/t quorvex ...   (a build with -DQUORVEX_LAT_TRACE=ON), load it,
       stop it, then: bench/daemon/lat_trace.py /tmp/t.<worker pid> [seconds to skip, 0.5]

A request's cycle runs from the response before it leaving for the client to its own
response leaving: the client's turn-around plus the wait for the worker to pick the request
up (client wait), the backend's answer plus the wait to pick it up (backend wait), and the
worker's own handling. Passes count the loop passes each part spans. A "miss" is a part
that took two passes: the peer's bytes arrived just after the worker's wait for events. For
each kind of wait the table shows where in its pass (0 = first read handled, 1 = last) the
write that started it and the read that ended it were handled.
"""
import collections
import struct
import sys

PASS, CLIENT_IN, BACKEND_OUT, BACKEND_IN, CLIENT_OUT, CLIENT_NONE = range(6)
READS = (CLIENT_IN, BACKEND_IN, CLIENT_NONE)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))] if s else 0


def ms_line(values):
    mean = sum(values) / len(values) if values else 0
    return " ".join(f"p{p}={pct(values, p) * 1e3:.3f}" for p in (50, 90, 99, 99.9)) + \
        f" mean={mean * 1e3:.3f} ms"


def main():
    data = open(sys.argv[1], "rb").read()
    skip = float(sys.argv[2]) if len(sys.argv) > 2 else 0.5
    recs = [dict(zip(("t", "pass", "iter", "fd", "what", "bytes"), x))
            for x in struct.iter_unpack("ddIiii", data)]
    if not recs:
        sys.exit("no records")
    t0 = recs[0]["t"]
    recs = [r for r in recs if r["t"] > t0 + skip]
    events = [r for r in recs if r["what"] != PASS]

    # Loop passes: busy from the wait's return to the next prepare.
    ends = {r["iter"]: r["t"] for r in recs if r["what"] == PASS}
    starts = {}
    per_pass = collections.defaultdict(list)
    for r in events:
        starts.setdefault(r["iter"], r["pass"])
        if r["what"] in READS:
            per_pass[r["iter"]].append(r)
    busy = [ends[i] - s for i, s in starts.items() if i in ends]
    reads = [len(v) for v in per_pass.values()]
    print(f"passes {len(busy)}: busy {ms_line(busy)}; reads per pass p50={pct(reads, 50)} "
          f"max={max(reads) if reads else 0}")
    pos = {}
    for rs in per_pass.values():
        for i, r in enumerate(rs):
            pos[id(r)] = i / max(1, len(rs) - 1)
    # A write's place in its pass is that of the read it was handled in.
    read_of = {}
    last = None
    for r in events:
        if r["what"] in READS:
            last = r
        elif last is not None:
            read_of[id(r)] = last

    # Requests, per connection: client in, backend out, backend in, client out.
    by_fd = collections.defaultdict(list)
    for r in events:
        by_fd[r["fd"]].append(r)
    rows = []
    order = (CLIENT_IN, BACKEND_OUT, BACKEND_IN, CLIENT_OUT)
    for rs in by_fd.values():
        cur, prev_out = [], None
        for r in rs:
            if len(cur) < 4 and r["what"] == order[len(cur)]:
                cur.append(r)
                if len(cur) == 4:
                    if prev_out is not None:
                        rows.append([prev_out] + cur)
                    prev_out, cur = r, []
    if not rows:
        sys.exit("no complete requests")
    print(f"requests {len(rows)}")
    parts = (("cycle", 0, 4), ("client wait", 0, 1), ("client in -> backend out", 1, 2),
             ("backend wait", 2, 3), ("backend in -> client out", 3, 4))
    for name, a, b in parts:
        print(f"  {name:26s} {ms_line([r[b]['t'] - r[a]['t'] for r in rows])}")
    for name, a, b in (("cycle", 0, 4), ("client wait", 0, 1), ("backend wait", 2, 3)):
        n = collections.Counter(r[b]["iter"] - r[a]["iter"] for r in rows)
        print(f"  passes of {name:15s} " +
              " ".join(f"{k}: {v * 100 / len(rows):.2f}%" for k, v in sorted(n.items())[:6]))
    for name, a, b in (("client wait", 0, 1), ("backend wait", 2, 3)):
        g = collections.defaultdict(lambda: [0, 0.0, 0.0])
        for r in rows:
            w, rd = r[a], r[b]
            if id(w) not in read_of or id(read_of[id(w)]) not in pos or id(rd) not in pos:
                continue
            e = g[min(rd["iter"] - w["iter"], 3)]
            e[0] += 1
            e[1] += pos[id(read_of[id(w)])]
            e[2] += pos[id(rd)]
        print(f"  {name}, by passes waited: " + "; ".join(
            f"{k}{'+' if k == 3 else ''}: {e[0] * 100 / len(rows):.2f}% written at {e[1] / e[0]:.2f},"
            f" picked up at {e[2] / e[0]:.2f}" for k, e in sorted(g.items())))


main()
