#!/usr/bin/python3
"""Downloads on one HTTP/2 connection through a graceful stop of the node.

    h2_stop_client.py ENDPOINT ACCESS_KEY SECRET_KEY put SIZE
    h2_stop_client.py ENDPOINT ACCESS_KEY SECRET_KEY stop PID STREAMS

put SIZE: makes the bucket and PUTs the object of SIZE bytes.

stop PID STREAMS: STREAMS GETs of the object at once on one HTTP/2 connection (prior
knowledge, over plain TCP), each stream's window 1 MiB and returned as its bytes are read,
with the connection's; SIGTERM goes to PID once a quarter of the bytes came. The client
reads on and returns window after the node's GOAWAY: the GOAWAY must say NO_ERROR and
name every stream, every stream must end 200 with the object's bytes, and the connection
must end cleanly (no reset) once they did. Prints "ok N" (the bytes that came after the
signal).

Exits 0, or non-zero with a message on the first mismatch.
"""

import os
import signal
import socket
import struct
import sys
import urllib.parse

from slow_reader_client import (BUCKET, KEY, body_of, frame, hpack_literal, presigned,
                                s3_of)
from s3_test_support import ensure_bucket, fail

WINDOW = 1 << 20
# Window is returned once this much of a stream (and of the connection) was read.
RETURN_AFTER = 64 * 1024


def window_update(stream, n):
    return frame(0x8, 0, stream, struct.pack(">I", n))


def stop_during_downloads(url, size, pid, streams):
    parts = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parts.hostname, parts.port))
    sock.settimeout(60)
    ids = [2 * i + 1 for i in range(streams)]
    block = (b"\x82\x86" + hpack_literal(4, parts.path + "?" + parts.query) +
             hpack_literal(1, parts.netloc))
    out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
           frame(0x4, 0, 0, struct.pack(">HI", 0x4, WINDOW)),
           window_update(0, streams * WINDOW)]
    for sid in ids:
        out.append(frame(0x1, 0x4 | 0x1, sid, block))  # HEADERS, END_HEADERS | END_STREAM
    sock.sendall(b"".join(out))

    want = body_of(size)
    status = {}
    bodies = {sid: [] for sid in ids}
    got = {sid: 0 for sid in ids}
    unreturned = {sid: 0 for sid in ids}
    conn_unreturned = 0
    ended = set()
    goaway = None
    total = 0
    signalled_at = None
    buf = bytearray()
    pos = 0
    while True:
        while len(buf) - pos >= 9:
            n = int.from_bytes(buf[pos:pos + 3], "big")
            if len(buf) - pos < 9 + n:
                break
            kind, flags = buf[pos + 3], buf[pos + 4]
            sid = struct.unpack(">I", buf[pos + 5:pos + 9])[0] & 0x7fffffff
            payload = bytes(buf[pos + 9:pos + 9 + n])
            pos += 9 + n
            if kind == 0x4 and not flags & 0x1:
                sock.sendall(frame(0x4, 0x1, 0, b""))  # SETTINGS ACK
            elif kind == 0x1 and sid in bodies:
                # The server's encoder sends ":status: 200" as static entry 8.
                status[sid] = 200 if payload[:1] == b"\x88" else payload[:1]
                if flags & 0x1:
                    ended.add(sid)
            elif kind == 0x0 and sid in bodies:
                data = payload
                if flags & 0x8:
                    data = payload[1:len(payload) - payload[0]]
                bodies[sid].append(data)
                got[sid] += len(data)
                total += len(data)
                # Flow control counts the whole payload, padding included.
                unreturned[sid] += n
                conn_unreturned += n
                updates = []
                if flags & 0x1:
                    ended.add(sid)
                elif unreturned[sid] >= RETURN_AFTER:
                    updates.append(window_update(sid, unreturned[sid]))
                    unreturned[sid] = 0
                if conn_unreturned >= RETURN_AFTER:
                    updates.append(window_update(0, conn_unreturned))
                    conn_unreturned = 0
                if updates:
                    try:
                        sock.sendall(b"".join(updates))
                    except OSError as e:
                        fail("the connection failed with %d of %d streams ended (%s); bytes %r"
                             % (len(ended), streams, e, sorted(got.values())))
            elif kind == 0x3:
                fail("stream %d reset after %d bytes: code %d" %
                     (sid, got.get(sid, 0), struct.unpack(">I", payload)[0]))
            elif kind == 0x7:
                last, code = struct.unpack(">II", payload[:8])
                goaway = (last & 0x7fffffff, code)
        if pos > (1 << 20):
            del buf[:pos]
            pos = 0
        if signalled_at is None and total >= streams * size // 4:
            os.kill(pid, signal.SIGTERM)
            signalled_at = total
        try:
            chunk = sock.recv(1 << 20)
        except OSError as e:
            fail("the connection failed with %d of %d streams ended (%s); bytes %r" %
                 (len(ended), streams, e, sorted(got.values())))
        if not chunk:
            break
        buf += chunk
    sock.close()
    if signalled_at is None:
        fail("the downloads ended before the signal")
    if goaway is None:
        fail("no GOAWAY came")
    if goaway[1] != 0 or goaway[0] < ids[-1]:
        fail("GOAWAY %r does not let stream %d finish with NO_ERROR" % (goaway, ids[-1]))
    for sid in ids:
        if status.get(sid) != 200:
            fail("stream %d answered %r" % (sid, status.get(sid)))
        if sid not in ended or got[sid] != size:
            fail("stream %d: %d of %d bytes, ended %s" % (sid, got[sid], size, sid in ended))
        if b"".join(bodies[sid]) != want:
            fail("stream %d: the body is not the object's" % sid)
    print("ok %d" % (total - signalled_at))


def main():
    endpoint, ak, sk, mode = sys.argv[1:5]
    args = sys.argv[5:]
    s3 = s3_of(endpoint, ak, sk)
    if mode == "put":
        ensure_bucket(s3, BUCKET)
        s3.put_object(Bucket=BUCKET, Key=KEY, Body=body_of(int(args[0])))
        print("ok")
    elif mode == "stop":
        size = s3.head_object(Bucket=BUCKET, Key=KEY)["ContentLength"]
        stop_during_downloads(presigned(s3), size, int(args[0]), int(args[1]))
    else:
        fail("unknown mode " + mode)


if __name__ == "__main__":
    main()
