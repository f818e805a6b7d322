#!/usr/bin/python3
"""Stops a running zendrovad with signals while a request is in flight.

    stop_client.py ENDPOINT ACCESS_KEY SECRET_KEY PID SIGNAL MODE

Makes a bucket, then starts a signed PUT whose body it sends only in part, and sends SIGNAL
(INT or TERM) to PID. MODE "drain": checks that new connections are refused while the
request is in flight, then sends the rest of the body and checks that the PUT is answered
200. MODE "twice": sends the signal a second time and returns (the node must exit at once).
Exits non-zero with a message on the first mismatch.
"""

import os
import signal
import socket
import sys
import time
import urllib.parse

from s3_test_support import client, ensure_bucket, fail, signed_head

BUCKET = "zv-stop"
SIZE = 1024 * 1024


def wait_until_refused(host):
    """Waits until the node refuses new connections (its stop has begun), however long a
    loaded machine takes to get there; fails after a generous bound."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host.hostname, host.port), timeout=5).close()
        except ConnectionRefusedError:
            return
        except OSError:
            pass
        time.sleep(0.05)
    fail("new connections were still accepted 60 s after the stop signal")


def read_head(conn, step, closed):
    """The bytes read until the end of a response head, `step` at a time (1: nothing
    after the head is taken); fails with `closed` if the connection ends first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(step)
        if not chunk:
            fail(closed)
        head += chunk
    return head


def main():
    endpoint, ak, sk, pid, sig, mode = sys.argv[1:7]
    pid = int(pid)
    sig = signal.SIGINT if sig == "INT" else signal.SIGTERM
    ensure_bucket(client(endpoint, ak, sk), BUCKET)

    # "Expect: 100-continue" (not signed): the node's "100 Continue" shows that the request
    # is taken and its handler reads the body.
    head = signed_head("PUT", endpoint + "/" + BUCKET + "/in-flight", ak, sk, b"x" * SIZE)
    head = head[:-2] + b"Expect: 100-continue\r\n\r\n"
    host = urllib.parse.urlparse(endpoint)
    conn = socket.create_connection((host.hostname, host.port))
    conn.settimeout(120)
    conn.sendall(head)
    interim = read_head(conn, 1, "connection closed before the PUT was taken")
    if not interim.startswith(b"HTTP/1.1 100 "):
        fail("the PUT was answered before its body: " + interim.decode(errors="replace"))
    conn.sendall(b"x" * (SIZE // 2))

    os.kill(pid, sig)
    # The node takes its stop in before the next signal (two signals sent at once may
    # arrive as one).
    wait_until_refused(host)
    if mode == "twice":
        os.kill(pid, sig)
        return

    conn.sendall(b"x" * (SIZE - SIZE // 2))
    reply = read_head(conn, 4096, "connection closed before the in-flight PUT was answered")
    status = reply.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" ":
        fail("in-flight PUT answered " + reply.decode(errors="replace"))


if __name__ == "__main__":
    main()
