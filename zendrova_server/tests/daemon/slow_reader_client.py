#!/usr/bin/python3
"""GETs of one object read at a steady, slow pace, on raw sockets with a small receive
buffer, so that what the client's TCP acknowledges follows what it reads.

    slow_reader_client.py ENDPOINT ACCESS_KEY SECRET_KEY put SIZE
    slow_reader_client.py ENDPOINT ACCESS_KEY SECRET_KEY read PROTO RATE SECS [RCVBUF]
    slow_reader_client.py ENDPOINT ACCESS_KEY SECRET_KEY stall SECS

ENDPOINT is http:// or https:// (a certificate is not verified).

put SIZE: makes the bucket and PUTs the object of SIZE bytes.

read PROTO RATE SECS: one GET of the object over PROTO ("h1": HTTP/1.1; "h2": HTTP/2 with
prior knowledge, its windows opened wide at once), whose body is read at RATE bytes a
second for SECS seconds, then as fast as it comes: it must be answered 200 and end whole,
with the object's bytes. Prints "ok N" (the bytes read slowly). The socket's receive
buffer is RCVBUF bytes (16 KiB by default; 0: the system's own, which grows as it likes,
so that its TCP acknowledges a slow reader in steps of about a segment).

stall SECS: one GET over HTTP/1.1 whose client reads its head, then nothing for SECS
seconds, then the rest as fast as it comes: the node must have ended the answer before
its end. Prints "cut N" (the body bytes that came).

Exits 0, or non-zero with a message on the first mismatch.
"""

import socket
import ssl
import struct
import sys
import time
import urllib.parse

import boto3
from botocore.config import Config

from s3_test_support import REGION, ensure_bucket, fail

BUCKET = "zv-slow-readers"
KEY = "object"
RECV_BUF = 16 * 1024
PIECES = 8  # reads a second at the slow pace


def body_of(size):
    return bytes(i % 251 for i in range(251)) * (size // 251) + bytes(range(size % 251))


def s3_of(endpoint, ak, sk):
    """A path-style client of the node, signing (and presigning) with Signature Version 4;
    over https without verifying the node's certificate."""
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                        aws_secret_access_key=sk, region_name=REGION,
                        verify=not endpoint.startswith("https"),
                        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))


def presigned(s3):
    """A URL of the object that carries its own signature."""
    return s3.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": KEY},
                                     ExpiresIn=600)


def connect(url, alpn=None, rcvbuf=RECV_BUF):
    """A socket to the URL's host with a receive buffer of `rcvbuf` bytes (0: the system's
    own), wrapped in TLS for https."""
    parts = urllib.parse.urlsplit(url)
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(60)
    sock.connect((parts.hostname, parts.port))
    if parts.scheme != "https":
        return sock
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(sock)


class Pace:
    """Reads at `rate` bytes a second (0: nothing) for `secs` seconds, then without a
    pause."""

    def __init__(self, rate, secs, rcvbuf=RECV_BUF):
        self.rate = rate
        self.rcvbuf = rcvbuf
        self.piece = max(rate // PIECES, 1)
        self.start = time.monotonic()
        self.until = self.start + secs
        self.slow_bytes = 0

    def slow(self):
        return time.monotonic() < self.until

    def recv(self, sock):
        if self.rate == 0:
            time.sleep(max(self.until - time.monotonic(), 0))
        if not self.slow():
            return sock.recv(1 << 20)
        due = self.start + self.slow_bytes / self.rate
        time.sleep(max(due - time.monotonic(), 0))
        data = sock.recv(self.piece)
        self.slow_bytes += len(data)
        return data


def read_h1(url, size, pace):
    """The status and the body of a GET over HTTP/1.1, which ends where the connection
    did; fails when no length is announced, or another than the object's."""
    parts = urllib.parse.urlsplit(url)
    sock = connect(url, ["http/1.1"], pace.rcvbuf)
    sock.sendall(("GET %s?%s HTTP/1.1\r\nHost: %s\r\n\r\n" %
                  (parts.path, parts.query, parts.netloc)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            fail("the connection ended before the answer's head: %r" % data[:200])
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length != size:
        fail("announced %r bytes, not the object's %d: %r" % (length, size, head[:300]))
    parts_read = [body]
    got = len(body)
    while got < length:
        try:
            chunk = pace.recv(sock)
        except (ConnectionError, ssl.SSLError):
            break
        if not chunk:
            break
        parts_read.append(chunk)
        got += len(chunk)
    sock.close()
    return status, b"".join(parts_read)


# --- a minimal HTTP/2 client: one stream, windows open wide --------------------------

def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(index, value):
    """A field with the name of static table entry `index`, not indexed."""
    value = value.encode()
    return hpack_int(index, 4, 0) + hpack_int(len(value), 7, 0) + value


def read_h2(url, size, pace):
    """The status and the body of a GET over HTTP/2; fails when the stream or the
    connection is reset."""
    parts = urllib.parse.urlsplit(url)
    sock = connect(url, ["h2"], pace.rcvbuf)
    max_window = (1 << 31) - 1
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                 frame(0x4, 0, 0, struct.pack(">HI", 0x4, max_window)) +
                 frame(0x8, 0, 0, struct.pack(">I", max_window - 65535)))
    block = (b"\x82" + (b"\x87" if parts.scheme == "https" else b"\x86") +
             hpack_literal(4, parts.path + "?" + parts.query) + hpack_literal(1, parts.netloc))
    sock.sendall(frame(0x1, 0x4 | 0x1, 1, block))  # HEADERS, END_HEADERS | END_STREAM
    buf = b""
    status = None
    body = []
    got = 0
    while True:
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            size = int.from_bytes(buf[:3], "big")
            kind, flags = buf[3], buf[4]
            stream = struct.unpack(">I", buf[5:9])[0] & 0x7fffffff
            payload = buf[9:9 + size]
            buf = buf[9 + size:]
            if kind == 0x4 and not flags & 0x1:
                sock.sendall(frame(0x4, 0x1, 0, b""))  # SETTINGS ACK
            elif kind == 0x1 and stream == 1:
                # The server's encoder sends ":status: 200" as static entry 8.
                status = 200 if payload[:1] == b"\x88" else payload[:1]
                if flags & 0x1:
                    return status, b"".join(body)
            elif kind == 0x0 and stream == 1:
                if flags & 0x8:
                    payload = payload[1:len(payload) - payload[0]]
                body.append(payload)
                got += len(payload)
                if flags & 0x1:
                    sock.close()
                    return status, b"".join(body)
            elif kind == 0x3:
                fail("stream reset after %d body bytes: code %d" %
                     (got, struct.unpack(">I", payload)[0]))
            elif kind == 0x7:
                fail("GOAWAY after %d body bytes: %r" % (got, payload[:40]))
        try:
            chunk = pace.recv(sock)
        except (ConnectionError, ssl.SSLError) as e:
            fail("connection ended after %d body bytes: %s" % (got, e))
        if not chunk:
            fail("connection ended after %d body bytes" % got)
        buf += chunk


def main():
    endpoint, ak, sk, mode = sys.argv[1:5]
    args = sys.argv[5:]
    s3 = s3_of(endpoint, ak, sk)
    if mode == "put":
        ensure_bucket(s3, BUCKET)
        s3.put_object(Bucket=BUCKET, Key=KEY, Body=body_of(int(args[0])))
        print("ok")
        return
    url = presigned(s3)
    size = s3.head_object(Bucket=BUCKET, Key=KEY)["ContentLength"]
    if mode == "read":
        proto, rate, secs = args[0], int(args[1]), float(args[2])
        pace = Pace(rate, secs, int(args[3]) if len(args) > 3 else RECV_BUF)
        status, body = (read_h1 if proto == "h1" else read_h2)(url, size, pace)
        if status != 200:
            fail("answered %r" % status)
        if pace.slow():
            fail("the body ended while read slowly: %d bytes" % len(body))
        if len(body) != size:
            fail("%d of %d bytes: the answer was cut (%d bytes read slowly)" %
                 (len(body), size, pace.slow_bytes))
        if body != body_of(size):
            fail("the body is not the object's")
        print("ok %d" % pace.slow_bytes)
    elif mode == "stall":
        status, body = read_h1(url, size, Pace(0, float(args[0])))
        if status != 200:
            fail("answered %r" % status)
        if len(body) >= size:
            fail("the answer of a client that read nothing came whole")
        print("cut %d" % len(body))
    else:
        fail("unknown mode " + mode)


if __name__ == "__main__":
    main()
