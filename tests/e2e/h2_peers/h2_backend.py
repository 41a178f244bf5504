#!/usr/bin/python3
"""HTTP/2 test backend (prior knowledge over plain TCP, as the proxy speaks to its backend).

Usage: h2_backend.py PORT_FILE RECORD_FILE
Listens on 127.0.0.1 (a free port, written to PORT_FILE), answers every request with 200 and
the body "ok <path>", and appends one JSON line per thing it received to RECORD_FILE
(a stream's headers, each piece of DATA, each whole request with method, path, headers and body) so a test can tell exactly what reached the backend.
Every socket operation has a time-out; the process ends after 60 s at the latest.
"""
import json
import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

RECORD_LOCK = threading.Lock()


def record(path, entry):
    with RECORD_LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def serve(sock, record_path):
    sock.settimeout(10)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    try:
        for _ in range(100000):
            data = sock.recv(65536)
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    hdrs = [(k.decode(), v.decode("latin-1")) for k, v in ev.headers]
                    streams[ev.stream_id] = {"headers": hdrs, "body": b""}
                    record(record_path, {"event": "headers", "stream": ev.stream_id, "headers": hdrs})
                    if ev.stream_ended:
                        finish(conn, ev.stream_id, streams, record_path)
                elif isinstance(ev, h2.events.DataReceived):
                    if ev.stream_id in streams:
                        streams[ev.stream_id]["body"] += ev.data
                    record(record_path, {"event": "data", "stream": ev.stream_id, "data": ev.data.decode("latin-1")})
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in streams:
                        finish(conn, ev.stream_id, streams, record_path)
                elif isinstance(ev, h2.events.StreamReset):
                    streams.pop(ev.stream_id, None)
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    except Exception as e:  # the proxy closing on us is part of the tests
        record(record_path, {"event": "error", "what": repr(e)})
    finally:
        sock.close()


def finish(conn, sid, streams, record_path):
    s = streams.pop(sid)
    hdrs = dict(s["headers"])
    record(record_path, {"event": "request", "stream": sid, "method": hdrs.get(":method"), "path": hdrs.get(":path"),
                         "headers": s["headers"], "body": s["body"].decode("latin-1")})
    body = ("ok " + (hdrs.get(":path") or "")).encode()
    conn.send_headers(sid, [(":status", "200"), ("content-length", str(len(body))),
                            ("content-type", "text/plain")])
    conn.send_data(sid, body, end_stream=True)


def main():
    port_file, record_path = sys.argv[1], sys.argv[2]
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    ls.settimeout(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ls.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    end = time.time() + 60
    while time.time() < end:
        try:
            c, _ = ls.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(c, record_path), daemon=True).start()


if __name__ == "__main__":
    main()
