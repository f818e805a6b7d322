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


def main():
    endpoint, ak, sk, pid, sig, mode = sys.argv[1:7]
    pid = int(pid)
    sig = signal.SIGINT if sig == "INT" else signal.SIGTERM
    ensure_bucket(client(endpoint, ak, sk), BUCKET)

    head = signed_head("PUT", endpoint + "/" + BUCKET + "/in-flight", ak, sk, b"x" * SIZE)
    host = urllib.parse.urlparse(endpoint)
    conn = socket.create_connection((host.hostname, host.port))
    conn.sendall(head)
    conn.sendall(b"x" * (SIZE // 2))
    time.sleep(0.5)  # the handler is now waiting for the rest of the body

    os.kill(pid, sig)
    if mode == "twice":
        time.sleep(0.5)
        os.kill(pid, sig)
        return

    time.sleep(1.0)
    try:
        socket.create_connection((host.hostname, host.port), timeout=5).close()
        fail("a new connection was accepted after the stop began")
    except ConnectionRefusedError:
        pass
    conn.sendall(b"x" * (SIZE - SIZE // 2))
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = conn.recv(4096)
        if not chunk:
            fail("connection closed before the in-flight PUT was answered")
        reply += chunk
    status = reply.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" ":
        fail("in-flight PUT answered " + reply.decode(errors="replace"))


if __name__ == "__main__":
    main()
