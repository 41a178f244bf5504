#!/usr/bin/python3
"""HTTP/2 test client over TLS (python3-h2).

Usage: h2_client.py HOST PORT MODE REQUESTS_JSON
MODE "alpn" offers h2 by ALPN; "prior" offers no ALPN and starts with the preface anyway;
"raw:HEX" sends the preface, a SETTINGS frame and then the given bytes instead of requests.
REQUESTS_JSON: a list of {"method", "path", "headers": [[name, value]], "body": [pieces],
"wait": true to wait for the response before the next request}. Each request gets its own
stream; body pieces go as separate DATA frames (split at the peer's frame size), the last
with END_STREAM.
Prints one JSON object: per stream id its status and body (or "reset"), the GOAWAY seen
(last stream id and error code) and whether the connection was closed. Every wait is bounded.
"""
import json
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def main():
    host, port, mode, reqs = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if mode == "alpn":
        ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection((host, port), timeout=5)
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    sock.settimeout(5)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    result = {"alpn": sock.selected_alpn_protocol(), "streams": {}, "goaway": None, "closed": False}
    if mode.startswith("raw:"):
        sock.sendall(bytes.fromhex(mode[4:]))
        reqs = []

    def pump(until, deadline):
        while not until() and time.time() < deadline:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                break
            except (ConnectionError, ssl.SSLError):
                data = b""
            if not data:
                result["closed"] = True
                return
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                result["protocol_error"] = repr(e)
                return
            for ev in events:
                sid = getattr(ev, "stream_id", None)
                st = result["streams"].setdefault(str(sid), {"status": None, "body": ""}) if sid else None
                if isinstance(ev, h2.events.ResponseReceived):
                    st["status"] = dict((k.decode(), v.decode()) for k, v in ev.headers).get(":status")
                elif isinstance(ev, h2.events.DataReceived):
                    st["body"] += ev.data.decode("latin-1")
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamEnded):
                    st["ended"] = True
                elif isinstance(ev, h2.events.StreamReset):
                    st["reset"] = int(ev.error_code)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    result["goaway"] = {"last_stream_id": ev.last_stream_id, "error": int(ev.error_code)}
            out = conn.data_to_send()
            if out:
                try:
                    sock.sendall(out)
                except (ConnectionError, ssl.SSLError):
                    pass

    def done(sid):
        s = result["streams"].get(str(sid))
        return s is not None and (s.get("ended") or "reset" in s)

    sids = []
    for r in reqs:
        if result["closed"] or result["goaway"]:
            break
        sid = conn.get_next_available_stream_id()
        body = r.get("body") or []
        hdrs = [(":method", r.get("method", "GET")), (":path", r["path"]), (":scheme", "https"),
                (":authority", "localhost")] + [tuple(h) for h in r.get("headers", [])]
        conn.send_headers(sid, hdrs, end_stream=not body)
        sock.sendall(conn.data_to_send())
        for i, piece in enumerate(body):
            data = piece.encode("latin-1")
            step = conn.max_outbound_frame_size
            for k in range(0, max(len(data), 1), step):
                last = i == len(body) - 1 and k + step >= len(data)
                conn.send_data(sid, data[k:k + step], end_stream=last)
                sock.sendall(conn.data_to_send())
        sids.append(sid)
        if r.get("wait"):
            pump(lambda: done(sid) or result["goaway"] is not None, time.time() + 5)
    raw_mode = mode.startswith("raw:")
    pump(lambda: all(done(s) for s in sids) and not raw_mode, time.time() + 5)
    if raw_mode or result["goaway"] is not None:
        pump(lambda: False, time.time() + 3)  # until the proxy closes
    print(json.dumps(result))


if __name__ == "__main__":
    main()
