#!/usr/bin/env python3
"""Sends the comparison corpus through two firewalls and prints their verdicts side by side.

  compare.py CORPUS NAME=PORT[,STRICT_PORT] NAME=PORT[,STRICT_PORT] [--level N] [--list]

Each firewall runs in blocking mode in front of a backend whose answers carry a marker; a
request is blocked when the answer lacks it. STRICT_PORT, when given, is the same firewall
with an anomaly threshold of 1 (any rule that adds to the score blocks): the strict
requests go there.

Corpus lines (five fields split at white space, the payload is the rest of the line; '#'
starts a comment):
  attack  LEVEL  FAMILY  PLACES  PAYLOAD   LEVEL: lowest paranoia level whose rules target it
  benign  -      WHAT    PLACES  PAYLOAD
  strict  -      WHAT    PLACES  PAYLOAD   no rule may fire on these
PLACES (comma-separated) puts the payload into: q query value, n query argument name,
f form field, j JSON value, k JSON member name, m multipart field, fn multipart file name,
c cookie value, u User-Agent, r Referer, h a header of its own (X-Data), p the path,
raw a whole request (the payload, with \\r \\n \\t \\xNN escapes; Host and the like are
filled in where the text says {host}).
"""
import json
import socket
import ssl
import sys
import urllib.parse

MARK = b"crs-compare-backend-ok"
UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36")
ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"


def unescape(s):
    out = bytearray()
    i = 0
    b = s.encode("utf-8")
    while i < len(b):
        c = b[i:i + 1]
        if c == b"\\" and i + 1 < len(b):
            n = b[i + 1:i + 2]
            if n == b"r":
                out += b"\r"; i += 2; continue
            if n == b"n":
                out += b"\n"; i += 2; continue
            if n == b"t":
                out += b"\t"; i += 2; continue
            if n == b"\\":
                out += b"\\"; i += 2; continue
            if n == b"x" and i + 3 < len(b):
                out.append(int(b[i + 2:i + 4], 16)); i += 4; continue
        out += c
        i += 1
    return bytes(out)


def request(method, target, headers, body=b""):
    h = [("Host", "shop.example"), ("User-Agent", UA), ("Accept", ACCEPT),
         ("Accept-Language", "en-US,en;q=0.5")]
    names = {k.lower() for k, _ in headers}
    h = [(k, v) for k, v in h if k.lower() not in names] + headers
    if body or method == "POST":
        h.append(("Content-Length", str(len(body))))
    h.append(("Connection", "close"))
    head = f"{method} {target} HTTP/1.1\r\n".encode("latin-1")
    for k, v in h:
        head += k.encode("latin-1") + b": " + (v if isinstance(v, bytes) else v.encode("latin-1")) + b"\r\n"
    return head + b"\r\n" + body


def q(s):
    return urllib.parse.quote(s, safe="")


def place(where, payload):
    """The request carrying payload (bytes) at where."""
    text = payload.decode("latin-1")
    form = "application/x-www-form-urlencoded"
    if where == "q":
        return request("GET", "/search?lang=en&q=" + q(text) + "&page=1", [])
    if where == "n":
        return request("GET", "/search?lang=en&" + q(text) + "=1", [])
    if where == "f":
        body = ("name=Ann&" + "comment=" + q(text) + "&send=1").encode()
        return request("POST", "/comment", [("Content-Type", form)], body)
    if where == "j":
        body = json.dumps({"user": {"id": 7, "note": text}, "tags": ["a", text]}).encode("latin-1")
        return request("POST", "/api/v1/notes", [("Content-Type", "application/json")], body)
    if where == "k":
        body = json.dumps({text: 1, "ok": True}).encode("latin-1")
        return request("POST", "/api/v1/notes", [("Content-Type", "application/json")], body)
    if where in ("m", "fn"):
        bnd = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
        if where == "m":
            part = (b'Content-Disposition: form-data; name="message"\r\n\r\n' + payload + b"\r\n")
        else:
            part = (b'Content-Disposition: form-data; name="upload"; filename="' + payload +
                    b'"\r\nContent-Type: application/octet-stream\r\n\r\nplain file data\r\n')
        body = (b"--" + bnd.encode() + b'\r\nContent-Disposition: form-data; name="title"\r\n\r\n'
                b"Holiday\r\n--" + bnd.encode() + b"\r\n" + part + b"--" + bnd.encode() + b"--\r\n")
        return request("POST", "/upload", [("Content-Type", "multipart/form-data; boundary=" + bnd)],
                       body)
    if where == "c":
        v = text if all(ch not in text for ch in "; \t\r\n,") else q(text)
        return request("GET", "/account", [("Cookie", "theme=dark; sess=" + v + "; lang=en")])
    if where == "u":
        return request("GET", "/", [("User-Agent", payload)])
    if where == "r":
        return request("GET", "/", [("Referer", payload)])
    if where == "h":
        return request("GET", "/", [("X-Data", payload)])
    if where == "p":
        return request("GET", "/" + text.lstrip("/"), [])
    if where == "raw":
        # The body's length is counted here, so that the corpus need not.
        head, sep, body = payload.partition(b"\r\n\r\n")
        if sep and b"\r\ncontent-length:" in head.lower():
            lines = [ln if not ln.lower().startswith(b"content-length:")
                     else b"Content-Length: " + str(len(body)).encode() for ln in head.split(b"\r\n")]
            return b"\r\n".join(lines) + sep + body
        return payload
    raise ValueError("unknown place " + where)


def corpus(path):
    out = []
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = line.split(None, 4)
        if len(parts) != 5:
            sys.exit(f"{path}:{n}: five fields expected")
        kind, level, family, places, payload = parts
        for where in places.split(","):
            req = place(where, unescape(payload))
            out.append({"kind": kind, "level": int(level) if level != "-" else 0,
                        "family": family, "where": where, "line": n, "payload": payload,
                        "req": req})
    return out


def ask(port, req):
    """'pass', 'block' or 'error', and the first line of the answer."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for attempt in range(3):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    s.sendall(req)
                    data = b""
                    while len(data) < 65536:
                        try:
                            chunk = s.recv(65536)
                        except (ssl.SSLError, ConnectionResetError, socket.timeout):
                            break
                        if not chunk:
                            break
                        data += chunk
                        if MARK in data:
                            break
            first = data.split(b"\r\n", 1)[0].decode("latin-1", "replace")
            return ("pass" if MARK in data else "block"), first or "(closed)"
        except (OSError, ssl.SSLError) as e:
            err = str(e)
    return "error", err


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    level = next((int(a.split("=")[1]) for a in sys.argv if a.startswith("--level=")), 1)
    show_list = "--list" in sys.argv
    items = corpus(args[0])
    peers = []
    for peer_arg in args[1:]:
        name, ports = peer_arg.split("=")
        p = [int(x) for x in ports.split(",")]
        peers.append((name, p[0], p[1] if len(p) > 1 else p[0]))
    verdicts = {}
    for i, it in enumerate(items):
        for name, port, strict_port in peers:
            verdicts[(i, name)] = ask(strict_port if it["kind"] == "strict" else port, it["req"])
    print(f"paranoia level {level}")
    print(f"{'':28}" + "".join(f"{name:>22}" for name, _, _ in peers))

    def row(label, pick, want):
        sel = [i for i, it in enumerate(items) if pick(it)]
        cells = []
        for name, _, _ in peers:
            k = sum(1 for i in sel if verdicts[(i, name)][0] == want)
            cells.append(f"{k}/{len(sel)} ({100.0 * k / len(sel):.1f}%)" if sel else "-")
        print(f"{label:28}" + "".join(f"{c:>22}" for c in cells))

    row(f"attacks of level <= {level} blocked", lambda it: it["kind"] == "attack" and it["level"] <= level, "block")
    row("attacks of all levels blocked", lambda it: it["kind"] == "attack", "block")
    row("benign blocked", lambda it: it["kind"] == "benign", "block")
    row("strict: a rule fired", lambda it: it["kind"] == "strict", "block")
    errors = sum(1 for v in verdicts.values() if v[0] == "error")
    if errors:
        print(f"{errors} requests could not be sent")
    diff = [i for i, it in enumerate(items)
            if len({verdicts[(i, name)][0] for name, _, _ in peers}) > 1]
    print(f"verdicts differ on {len(diff)} of {len(items)} requests"
          + (":" if diff else ""))
    for i in diff:
        it = items[i]
        cells = ", ".join(f"{name} {verdicts[(i, name)][0]} ({verdicts[(i, name)][1][:24]})"
                          for name, _, _ in peers)
        print(f"  line {it['line']:3} {it['kind']:6} L{it['level']} {it['family']:10} "
              f"{it['where']:3} {it['payload'][:60]!r}: {cells}")
    fp = [i for i, it in enumerate(items) if it["kind"] != "attack"
          and any(verdicts[(i, name)][0] == "block" for name, _, _ in peers)]
    if fp:
        print("benign or strict requests blocked (" + " / ".join(n for n, _, _ in peers) + "):")
        for i in fp:
            it = items[i]
            cells = " / ".join(verdicts[(i, name)][0] for name, _, _ in peers)
            print(f"  line {it['line']:3} {it['kind']:6} {it['family']:10} {it['where']:3} "
                  f"{it['payload'][:60]!r}: {cells}")
    missed = [i for i, it in enumerate(items) if it["kind"] == "attack" and it["level"] <= level
              and all(verdicts[(i, name)][0] == "pass" for name, _, _ in peers)]
    if missed:
        print(f"attacks of level <= {level} that pass both:")
        for i in missed:
            it = items[i]
            print(f"  line {it['line']:3} L{it['level']} {it['family']:12} {it['where']:3} "
                  f"{it['payload'][:70]!r}")
    if show_list:
        for i, it in enumerate(items):
            print(it["line"], it["where"], " ".join(verdicts[(i, n)][0] for n, _, _ in peers))


if __name__ == "__main__":
    main()
