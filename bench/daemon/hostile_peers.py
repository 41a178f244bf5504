#!/usr/bin/env python3
"""Peers for the hostile-load benchmarks (loopback only, every loop bounded in time).

  backend PORT                  HTTP/1.1 keep-alive backend; /reset answers with part of an
                                announced body and then resets the connection
  mischief PORT SECONDS         slow-head clients, random aborts, cut responses, attacks,
                                mixed; prints a one-line summary at the end
  flood PORT COUNT              opens COUNT TLS connections with one request each, holds them,
                                closes them; prints how many got an answer
"""
import asyncio, os, random, resource, socket, ssl, struct, sys, time

BODY = b"x" * 64
OK = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Backend(asyncio.Protocol):
    def connection_made(self, tr):
        self.tr, self.buf = tr, b""

    def data_received(self, data):
        self.buf += data
        while b"\r\n\r\n" in self.buf:
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n", 1)[0]
            if b" /reset" in line:
                self.tr.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 10)
                sock = self.tr.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.tr.abort()
                return
            self.tr.write(OK)


async def backend(port):
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(Backend, "127.0.0.1", port, backlog=4096, reuse_address=True)
    async with srv:
        await srv.serve_forever()


def client_ctx():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def cut_response(port):
    """Asks for a response the backend cuts; True: it ended with close_notify, False: it did
    not, None: no answer at all."""
    ctx = client_ctx()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, suppress_ragged_eofs=False) as s:
                s.sendall(b"GET /reset HTTP/1.1\r\nHost: s\r\n\r\n")
                got = b""
                while True:
                    try:
                        data = s.recv(65536)
                    except (ssl.SSLEOFError, ConnectionResetError):
                        return False
                    if not data:
                        return True
                    got += data
    except Exception:
        return None


async def one(port, ctx, kind, stats):
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx), 10)
    except Exception:
        stats["connect_fail"] += 1
        return
    try:
        if kind == "slow":
            # Part of a head, then silence until the daemon gives up on it.
            w.write(b"GET /slow HTTP/1.1\r\nHost: s\r\nX-Pad: ")
            await w.drain()
            data = await asyncio.wait_for(r.read(), 120)
            stats["slow_closed" if data == b"" else "slow_answered"] += 1
        elif kind == "abort":
            w.write(b"GET /a HTTP/1.1\r\nHost: s\r\n\r\n"[: random.randint(1, 30)])
            await w.drain()
            await asyncio.sleep(random.random() * 0.2)
            sock = w.get_extra_info("socket")
            if random.random() < 0.5:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            w.transport.abort()
            stats["aborted"] += 1
            return
        elif kind == "reset":
            # Read with the standard library's blocking client, which tells a close_notify
            # from a bare end of the connection (asyncio does not).
            w.transport.abort()
            clean = await asyncio.get_running_loop().run_in_executor(None, cut_response, port)
            if clean is None:
                stats["errors_reset"] += 1
            else:
                stats["cut_seen_clean" if clean else "cut_seen_unclean"] += 1
            return
        elif kind == "attack":
            w.write(b"GET /q?a=evil%0a%22x HTTP/1.1\r\nHost: s\r\n\r\n")
            await w.drain()
            await asyncio.wait_for(r.read(len(OK)), 20)
            stats["attacks"] += 1
        else:
            w.write(b"GET /ok HTTP/1.1\r\nHost: s\r\n\r\n")
            await w.drain()
            data = await asyncio.wait_for(r.readexactly(len(OK)), 20)
            stats["ok" if data == OK else "bad"] += 1
    except Exception:
        stats["errors_" + kind] += 1
    finally:
        try:
            w.transport.abort()
        except Exception:
            pass


async def mischief(port, seconds):
    raise_nofile()
    ctx = client_ctx()
    stats = {k: 0 for k in ["connect_fail", "slow_closed", "slow_answered", "aborted", "cut_seen_clean",
                            "cut_seen_unclean", "attacks", "ok", "bad"]}
    end = time.monotonic() + seconds
    slow = set()
    tasks = set()
    while time.monotonic() < end:
        # Keep about 200 slow heads open; the rest is a random mix.
        while len(slow) < 200:
            t = asyncio.ensure_future(one(port, ctx, "slow", stats))
            slow.add(t)
            t.add_done_callback(slow.discard)
        for _ in range(20):
            kind = random.choice(["abort", "abort", "reset", "attack", "ok", "ok"])
            t = asyncio.ensure_future(one(port, ctx, kind, stats))
            tasks.add(t)
            t.add_done_callback(tasks.discard)
        await asyncio.sleep(0.1)
    for t in list(slow):
        t.cancel()
    await asyncio.wait(list(tasks) + list(slow), timeout=30)
    print(" ".join(f"{k}={v}" for k, v in sorted(stats.items())))


async def flood(port, count):
    raise_nofile()
    ctx = client_ctx()
    conns = []
    sem = asyncio.Semaphore(256)

    async def opener():
        async with sem:
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx), 30)
                w.write(b"GET /ok HTTP/1.1\r\nHost: f\r\n\r\n")
                await w.drain()
                await asyncio.wait_for(r.readexactly(len(OK)), 30)
                conns.append(w)
            except Exception:
                pass

    await asyncio.gather(*(opener() for _ in range(count)))
    print(len(conns), flush=True)
    # Held until told to go (a line on standard input), bounded.
    try:
        await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline), 120)
    except asyncio.TimeoutError:
        pass
    for w in conns:
        w.transport.abort()


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "backend":
        asyncio.run(backend(port))
    elif what == "mischief":
        asyncio.run(mischief(port, float(sys.argv[3])))
    elif what == "flood":
        asyncio.run(flood(port, int(sys.argv[3])))


if __name__ == "__main__":
    main()
