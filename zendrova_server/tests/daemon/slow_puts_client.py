#!/usr/bin/python3
"""Many signed PUTs at once whose bodies arrive slowly, on raw sockets.

    slow_puts_client.py ENDPOINT ACCESS_KEY SECRET_KEY COUNT

Makes a bucket, then opens COUNT connections at once; each sends the head of a PUT of an
erasure-coded object and trickles its body over a few seconds. Every PUT must be answered
either 200 or 503 with the code SlowDown, at least one of each; every object answered 200
must then read back whole. Prints "ok N M" (answered 200, answered 503) and exits 0, or
exits non-zero with a message on the first mismatch.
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


def main():
    endpoint, ak, sk, count = sys.argv[1:5]
    count = int(count)
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                      aws_secret_access_key=sk, region_name="us-east-1",
                      config=Config(retries={"max_attempts": 1}))
    try:
        s3.create_bucket(Bucket=BUCKET)
    except (s3.exceptions.BucketAlreadyOwnedByYou, s3.exceptions.BucketAlreadyExists):
        pass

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
