#!/usr/bin/python3
"""Signed PUTs whose bodies arrive slowly, on raw sockets.

    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY COUNT
    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY trickle COUNT [RATE [ROUNDS]]
    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY too-slow
    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY deep SEGMENTS
    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY deep-busy SEGMENTS BUSY
    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY deep-trickle SEGMENTS RATE ROUNDS
    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY deep-beside-get SEGMENTS

COUNT: makes a bucket, then opens COUNT connections at once; each sends the head of a PUT
of an erasure-coded object and trickles its body over a few seconds. Every PUT must be
answered either 200 or 503 with the code SlowDown, at least one of each; every object
answered 200 must then read back whole. Prints "ok N M" (answered 200, answered 503).

trickle COUNT [RATE [ROUNDS]]: COUNT such PUTs send half their body at once, then one
byte a second (or RATE bytes a second, in pieces four times a second); while they
trickle, ROUNDS times (default 1) a PUT and a GET of another object must both answer 200
at once. Then the trickling PUTs send the rest, and every one must be stored whole.

too-slow: one PUT sends part of its body, then a few bytes at a time, far below the
node's minimum receive rate: it must be answered 400 RequestTimeout.

deep SEGMENTS: one PUT of a key of SEGMENTS segments, through boto3: stored and read back.

deep-busy SEGMENTS BUSY: the same while BUSY clients PUT small objects one after another
until it is done; theirs may be answered 503 SlowDown, nothing else. The deep PUT may be
answered SlowDown too (when the requests in flight do not end within the node's admission
wait, it is refused rather than they) and is then sent again, for up to 80 seconds; prints
"deep refused N", the SlowDown answers it saw (the node says of each what kept it out).

deep-trickle SEGMENTS RATE ROUNDS: as trickle with one PUT, of a key of SEGMENTS segments.

deep-beside-get SEGMENTS: a GET of a large object read slowly stays in flight while a PUT
of a key of SEGMENTS segments sends half its body, pauses two seconds and sends the rest:
the PUT must be answered 200 and read back whole, and the GET must still be going.

Exits 0, or non-zero with a message on the first mismatch.
"""

import select
import socket
import sys
import threading
import time
import urllib.parse

import boto3
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

BUCKET = "zv-slow"
SIZE = 512 * 1024  # above the inline threshold: shard files on every disk
PIECE = 32 * 1024
PAUSE = 0.2  # between pieces: the body takes about three seconds
DECIDED = 2.5  # longer than the node's admission wait
DEEP_BUSY_RETRY_FOR = 80.0  # within the 120 s the test gives the client


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def body_of(i):
    return bytes([i % 251]) * SIZE


def read_reply(conn):
    """The reply's head and, when it states a length, that much of its body."""
    reply = b""
    conn.settimeout(60)
    try:
        while b"\r\n\r\n" not in reply:
            chunk = conn.recv(65536)
            if not chunk:
                return reply
            reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body
    except OSError:
        return reply


def slow_put(endpoint, ak, sk, i, out):
    host = urllib.parse.urlparse(endpoint)
    key = "obj-%d" % i
    body = body_of(i)
    req = AWSRequest(method="PUT", url=endpoint + "/" + BUCKET + "/" + key, data=body,
                     headers={"Content-Length": str(SIZE)})
    S3SigV4Auth(Credentials(ak, sk), "s3", "us-east-1").add_auth(req)
    head = "PUT /" + BUCKET + "/" + key + " HTTP/1.1\r\nHost: " + host.netloc + "\r\n"
    for k, v in req.headers.items():
        head += k + ": " + v + "\r\n"
    head += "\r\n"
    try:
        conn = socket.create_connection((host.hostname, host.port), timeout=60)
        conn.sendall(head.encode())
        # Nothing of the body until the node has decided: a refusal (after its admission
        # wait) then never races a piece of the body into a closed connection.
        select.select([conn], [], [], DECIDED)
        sent = 0
        while sent < SIZE:
            # A node that refused the request answers before the body is in.
            readable, _, _ = select.select([conn], [], [], PAUSE)
            if readable:
                break
            conn.sendall(body[sent:sent + PIECE])
            sent += PIECE
        out[i] = read_reply(conn)
        conn.close()
    except OSError as e:
        out[i] = ("error: %s" % e).encode()


def client(endpoint, ak, sk):
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                      aws_secret_access_key=sk, region_name="us-east-1",
                      config=Config(retries={"max_attempts": 1}))
    try:
        s3.create_bucket(Bucket=BUCKET)
    except (s3.exceptions.BucketAlreadyOwnedByYou, s3.exceptions.BucketAlreadyExists):
        pass
    return s3


def open_put(endpoint, ak, sk, key, body):
    """A connection that has sent the signed head of a PUT of `body` to `key`."""
    host = urllib.parse.urlparse(endpoint)
    req = AWSRequest(method="PUT", url=endpoint + "/" + BUCKET + "/" + key, data=body,
                     headers={"Content-Length": str(len(body))})
    S3SigV4Auth(Credentials(ak, sk), "s3", "us-east-1").add_auth(req)
    head = "PUT /" + BUCKET + "/" + key + " HTTP/1.1\r\nHost: " + host.netloc + "\r\n"
    for k, v in req.headers.items():
        head += k + ": " + v + "\r\n"
    head += "\r\n"
    conn = socket.create_connection((host.hostname, host.port), timeout=60)
    conn.sendall(head.encode())
    return conn


def trickle_key(i):
    return "trickle-%d" % i


def deep_key(segments):
    return "d/" * (segments - 1) + "obj"


def trickle_put(endpoint, ak, sk, i, key, rate, release, out, halfway):
    body = body_of(i)
    # One byte a second, or RATE bytes a second in quarter-second pieces.
    piece, pause = (1, 1.0) if rate == 0 else (max(1, rate // 4), 0.25)
    try:
        conn = open_put(endpoint, ak, sk, key, body)
        conn.sendall(body[:SIZE // 2])
        halfway.set()
        sent = SIZE // 2
        while not release.is_set() and sent < SIZE - piece:
            conn.sendall(body[sent:sent + piece])
            sent += piece
            release.wait(pause)
        conn.sendall(body[sent:])
        out[i] = read_reply(conn)
        conn.close()
    except OSError as e:
        out[i] = ("error: %s" % e).encode()
    finally:
        halfway.set()  # also when it failed: the wait for it ends either way


def trickle(endpoint, ak, sk, count, rate, rounds, key_of=trickle_key):
    s3 = client(endpoint, ak, sk)
    release = threading.Event()
    halfway = [threading.Event() for _ in range(count)]
    replies = [None] * count
    threads = [threading.Thread(target=trickle_put,
                                args=(endpoint, ak, sk, i, key_of(i), rate, release, replies,
                                      halfway[i]))
               for i in range(count)]
    for t in threads:
        t.start()
    # Every trickling PUT has sent half its body, however long that takes on a loaded
    # machine, and the node a moment more to take it in.
    deadline = time.monotonic() + 120
    for sent_half in halfway:
        if not sent_half.wait(max(deadline - time.monotonic(), 0)):
            release.set()
            fail("the trickling PUTs did not send half their bodies within 120 s")
    time.sleep(1)
    try:
        for r in range(rounds):
            started = time.monotonic()
            probe = (b"probe%d" % r) * (SIZE // 6)
            s3.put_object(Bucket=BUCKET, Key="probe", Body=probe)
            got = s3.get_object(Bucket=BUCKET, Key="probe")["Body"].read()
            if got != probe:
                fail("the probe reads back %d bytes that differ" % len(got))
            # At once: not held behind the trickling PUTs, which end only when released
            # below; the bound leaves room for a loaded machine.
            if time.monotonic() - started > 30:
                fail("the probes took %.1f s" % (time.monotonic() - started))
            time.sleep(0.3)
    except Exception as e:  # noqa: BLE001 - any failure of a probe is the answer
        release.set()
        fail("probe %d beside %d trickling PUTs failed: %s" % (r, count, e))
    finally:
        release.set()
        for t in threads:
            t.join()
    for i, reply in enumerate(replies):
        if not reply.split(b"\r\n", 1)[0].startswith(b"HTTP/1.1 200 "):
            fail("trickling PUT %d answered %r" % (i, reply[:600]))
        got = s3.get_object(Bucket=BUCKET, Key=key_of(i))["Body"].read()
        if got != body_of(i):
            fail("trickled object %d reads back %d bytes that differ" % (i, len(got)))
    print("ok %d" % count)


def too_slow(endpoint, ak, sk):
    client(endpoint, ak, sk)
    body = body_of(7)
    conn = open_put(endpoint, ak, sk, "too-slow", body)
    conn.sendall(body[:64 * 1024])
    sent = 64 * 1024
    started = time.monotonic()
    try:
        while sent < SIZE and time.monotonic() - started < 30:
            readable, _, _ = select.select([conn], [], [], 0.3)
            if readable:
                break
            conn.sendall(body[sent:sent + 16])
            sent += 16
    except OSError:
        pass
    reply = read_reply(conn)
    conn.close()
    if not reply.startswith(b"HTTP/1.1 400 ") or b"<Code>RequestTimeout</Code>" not in reply:
        fail("the slow PUT answered %r" % reply[:600])
    print("ok %.1f" % (time.monotonic() - started))


def deep(endpoint, ak, sk, segments, retry_for=0.0):
    """Sent again after a SlowDown until `retry_for` seconds have passed since the first
    attempt (once, by default). Returns the SlowDown answers it saw."""
    s3 = client(endpoint, ak, sk)
    key = deep_key(segments)
    body = body_of(3)
    give_up = time.monotonic() + retry_for
    refused = 0
    while True:
        try:
            s3.put_object(Bucket=BUCKET, Key=key, Body=body)
            break
        except Exception as e:  # noqa: BLE001 - only SlowDown is worth another attempt
            if "SlowDown" not in str(e) or time.monotonic() >= give_up:
                raise
            refused += 1
    got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
    if got != body:
        fail("the deep object reads back %d bytes that differ" % len(got))
    print("ok")
    return refused


def busy_puts(endpoint, ak, sk, i, done, out):
    s3 = client(endpoint, ak, sk)
    stored = refused = 0
    n = 0
    while not done.is_set():
        n += 1
        try:
            s3.put_object(Bucket=BUCKET, Key="busy-%d-%d" % (i, n % 4), Body=body_of(n)[:4096])
            stored += 1
        except Exception as e:  # noqa: BLE001 - only SlowDown may refuse a busy PUT
            if "SlowDown" not in str(e):
                out[i] = "busy client %d failed: %s" % (i, e)
                return
            refused += 1
    out[i] = (stored, refused)


def deep_busy(endpoint, ak, sk, segments, busy):
    client(endpoint, ak, sk)
    done = threading.Event()
    results = [None] * busy
    threads = [threading.Thread(target=busy_puts, args=(endpoint, ak, sk, i, done, results))
               for i in range(busy)]
    for t in threads:
        t.start()
    time.sleep(1)  # the busy clients are under way
    try:
        # Each refusal says that the requests in flight took longer than the admission
        # wait, which on a loaded machine they may do many times over: the deep PUT must
        # get its turn, however many turns that takes, within the test's time.
        refused = deep(endpoint, ak, sk, segments, retry_for=DEEP_BUSY_RETRY_FOR)
    except Exception as e:  # noqa: BLE001 - the deep PUT must be stored
        done.set()
        fail("the deep PUT beside %d busy clients failed: %s" % (busy, e))
    finally:
        done.set()
        for t in threads:
            t.join()
    for r in results:
        if isinstance(r, str):
            fail(r)
    print("busy %r" % results)
    print("deep refused %d" % refused)


def slow_get(endpoint, s3, key, stop, out, answered):
    """A GET of `key` on a raw socket with a small receive buffer, read at about 160 KB/s
    until `stop` is set; out[0] is the bytes read, or an error. Sets `answered` once its
    head came (or it failed)."""
    url = urllib.parse.urlparse(
        s3.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": key},
                                  ExpiresIn=600))
    try:
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        conn.settimeout(60)
        conn.connect((url.hostname, url.port))
        conn.sendall(("GET %s?%s HTTP/1.1\r\nHost: %s\r\n\r\n"
                      % (url.path, url.query, url.netloc)).encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = conn.recv(16 * 1024)
            if not chunk:
                out[0] = "the GET ended before its head: %r" % got[:300]
                return
            got += chunk
        if not got.startswith(b"HTTP/1.1 200 "):
            out[0] = "the GET answered %r" % got[:300]
            return
        answered.set()
        read = len(got.partition(b"\r\n\r\n")[2])
        while not stop.wait(0.1):
            chunk = conn.recv(16 * 1024)
            if not chunk:
                out[0] = "the GET ended after %d bytes" % read
                return
            read += len(chunk)
        out[0] = read
        conn.close()
    except OSError as e:
        out[0] = "the GET failed: %s" % e
    finally:
        answered.set()


def deep_beside_get(endpoint, ak, sk, segments):
    s3 = client(endpoint, ak, sk)
    # 16 MiB, read at 160 KB/s: far more than the socket buffers hold, it lasts long beyond
    # the PUT.
    held = (b"held" * 4096) * 1024
    s3.put_object(Bucket=BUCKET, Key="held", Body=held)
    stop = threading.Event()
    got = [None]
    signer = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                          aws_secret_access_key=sk, region_name="us-east-1",
                          config=Config(signature_version="s3v4",
                                        s3={"addressing_style": "path"}))
    answered = threading.Event()
    reader = threading.Thread(target=slow_get,
                              args=(endpoint, signer, "held", stop, got, answered))
    reader.start()
    try:
        # The GET is in flight: its head came.
        if not answered.wait(120):
            fail("the GET got no head within 120 s")
        if got[0] is not None:
            fail(str(got[0]))
        key = deep_key(segments)
        body = body_of(7)
        conn = open_put(endpoint, ak, sk, key, body)
        conn.sendall(body[:SIZE // 2])
        time.sleep(2)
        conn.sendall(body[SIZE // 2:])
        reply = read_reply(conn)
        conn.close()
        if not reply.startswith(b"HTTP/1.1 200 "):
            fail("the deep PUT beside a GET answered %r" % reply[:600])
        if s3.get_object(Bucket=BUCKET, Key=key)["Body"].read() != body:
            fail("the deep object reads back bytes that differ")
    finally:
        stop.set()
        reader.join()
    if not isinstance(got[0], int):
        fail(str(got[0]))
    print("ok, the GET read %d bytes meanwhile" % got[0])


def main():
    endpoint, ak, sk, mode = sys.argv[1:5]
    if mode == "trickle":
        rate = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        rounds = int(sys.argv[7]) if len(sys.argv) > 7 else 1
        trickle(endpoint, ak, sk, int(sys.argv[5]), rate, rounds)
        return
    if mode == "too-slow":
        too_slow(endpoint, ak, sk)
        return
    if mode == "deep":
        deep(endpoint, ak, sk, int(sys.argv[5]))
        return
    if mode == "deep-busy":
        deep_busy(endpoint, ak, sk, int(sys.argv[5]), int(sys.argv[6]))
        return
    if mode == "deep-beside-get":
        deep_beside_get(endpoint, ak, sk, int(sys.argv[5]))
        return
    if mode == "deep-trickle":
        segments = int(sys.argv[5])
        trickle(endpoint, ak, sk, 1, int(sys.argv[6]), int(sys.argv[7]),
                lambda i: deep_key(segments))
        return
    count = int(mode)
    s3 = client(endpoint, ak, sk)

    replies = [None] * count
    threads = [threading.Thread(target=slow_put, args=(endpoint, ak, sk, i, replies))
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    stored, refused = [], 0
    for i, reply in enumerate(replies):
        status = reply.split(b"\r\n", 1)[0]
        if status.startswith(b"HTTP/1.1 200 "):
            stored.append(i)
        elif status.startswith(b"HTTP/1.1 503 ") and b"<Code>SlowDown</Code>" in reply:
            refused += 1
        else:
            fail("PUT %d answered %r" % (i, reply[:600]))
    if not stored or not refused:
        fail("expected some PUTs stored and some refused, got %d and %d" % (len(stored), refused))
    for i in stored:
        got = s3.get_object(Bucket=BUCKET, Key="obj-%d" % i)["Body"].read()
        if got != body_of(i):
            fail("object %d reads back %d bytes that differ" % (i, len(got)))
    print("ok %d %d" % (len(stored), refused))


if __name__ == "__main__":
    main()
