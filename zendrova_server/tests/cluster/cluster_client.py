#!/usr/bin/python3
"""Drives the nodes of a running zendrovad cluster with boto3 and raw signed requests.

    cluster_client.py ACCESS_KEY SECRET_KEY SCRATCH_DIR COMMAND ARGS...

Object contents are made from a seed (seeded pseudo-random bytes), so any process can tell
the exact bytes an object must hold. Commands:

  roundtrip BUCKET ENDPOINT...
      Makes BUCKET through the first node; through every node a small object, a larger
      one and a multipart upload; then through every node reads every object (byte-exact)
      and lists the bucket (every key, the right sizes).
  put ENDPOINT BUCKET KEY SIZE SEED
      One PUT (creating BUCKET when it is missing); prints "status 200", or "status <code>
      <S3 error code>".
  puts ENDPOINT BUCKET PREFIX COUNT SIZE SEED
      COUNT PUTs of PREFIX0, PREFIX1, ..., one after the other, each on a fresh connection
      (so the node spreads them over its runtimes); prints one put line for each.
  check ENDPOINT BUCKET KEY SIZE SEED...
      GETs KEY and prints "match <seed>" when it holds exactly the object of one of the
      SEEDs, "status <code>" for an error reply, "WRONG" for any other bytes.
  delete ENDPOINT BUCKET KEY
      One DELETE; prints "status <code>".
  put and check also write "elapsed_ms <n>" on standard error: how long the request took.
  burst ENDPOINT BUCKET KEY SIZE SEED SECONDS CONNECTIONS
      GETs KEY over and over on CONNECTIONS connections at once for SECONDS; prints "burst
      ok" when every GET got exactly the object of SEED, else how many did not.
  gets ENDPOINT BUCKET SIZE SEED LIMIT KEY...
      GETs every KEY at once, each on its own connection, and prints one line per KEY in
      order: "match" for exactly the object of SEED within LIMIT seconds, "slow <ms>" for
      those bytes later, "short <n>" for a reply that broke off or stalled after n correct
      bytes, "status <code>" for an error reply, "WRONG" for any other bytes.
  put-paused ENDPOINT BUCKET KEY SIZE SEED
      Sends (into an existing BUCKET) a signed PUT's head and half its body, prints "half sent", waits for the file
      SCRATCH_DIR/go, sends the rest and prints "status <code>" ("status 0": no reply).
  get-paused ENDPOINT BUCKET KEY SIZE SEED
      Sends a GET, reads the first 2 MiB of the body, prints "half read", waits for
      SCRATCH_DIR/go, reads the rest and prints "match" for exactly the object's bytes,
      "short <n>" for a reply broken off after n correct bytes, "status <code>" for an
      error reply, "WRONG" for any other bytes.
  aborted-gets ENDPOINT BUCKET KEY COUNT [TAKEN]
      Sends COUNT signed GETs of KEY, one after the other, each on its own connection, and
      closes each after a few milliseconds (0 to 20, varying), before its answer is read;
      every other close resets the connection. With TAKEN, each closes instead once it read
      TAKEN bytes of the answer (in the middle of its body). Prints "aborted <COUNT>".
  upload ENDPOINT BUCKET KEY
      Creates a multipart upload of KEY and uploads its part 1 (1000 bytes of seed 1);
      prints "<upload id> <part 1 ETag>".
  writes ENDPOINT BUCKET KEY UPLOAD_ID ETAG
      Tries each kind of write once (PutObject inline and erasure-coded, CopyObject of KEY's
      bucket object "obj", CreateBucket, CreateMultipartUpload, UploadPart 2 and
      CompleteMultipartUpload of UPLOAD_ID, DeleteObject of "obj") and prints one line per
      write: its name, "status <code> <S3 error code>" ("status 200" for a success), and
      " io-chain" when the error message holds an "io: " chain of engine texts.
Exits non-zero with a message on a failure of the client itself or of a roundtrip check.
"""

import http.client
import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.parse

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

MIB = 1024 * 1024


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def content(size, seed):
    return random.Random(seed).randbytes(size)


def client(endpoint, access, secret):
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access,
                        aws_secret_access_key=secret, region_name="us-east-1",
                        config=Config(s3={"addressing_style": "path"},
                                      retries={"total_max_attempts": 1, "mode": "standard"},
                                      connect_timeout=30, read_timeout=120))


def roundtrip(access, secret, scratch, bucket, endpoints):
    clients = [client(e, access, secret) for e in endpoints]
    clients[0].create_bucket(Bucket=bucket)
    expected = {}
    cfg = TransferConfig(multipart_threshold=5 * MIB, multipart_chunksize=5 * MIB,
                         max_concurrency=2)
    for i, s3 in enumerate(clients):
        small = content(1000 + i, 10 * i + 1)
        s3.put_object(Bucket=bucket, Key="node%d/small" % i, Body=small)
        expected["node%d/small" % i] = small
        large = content(3 * MIB + 17 * i, 10 * i + 2)
        s3.put_object(Bucket=bucket, Key="node%d/large" % i, Body=large)
        expected["node%d/large" % i] = large
        parts = content(11 * MIB + i, 10 * i + 3)
        path = os.path.join(scratch, "parts%d" % i)
        with open(path, "wb") as f:
            f.write(parts)
        s3.upload_file(path, bucket, "node%d/multipart" % i, Config=cfg)
        expected["node%d/multipart" % i] = parts
    for j, s3 in enumerate(clients):
        for key, data in expected.items():
            got = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
            if got != data:
                fail("%s read through node %d differs (%d bytes, %d expected)"
                     % (key, j, len(got), len(data)))
        listed = {}
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, MaxKeys=4):
            for o in page.get("Contents", []):
                listed[o["Key"]] = o["Size"]
        want = {k: len(v) for k, v in expected.items()}
        if listed != want:
            fail("listing through node %d gave %r, expected %r" % (j, listed, want))
        names = [b["Name"] for b in s3.list_buckets().get("Buckets", [])]
        if names != [bucket]:
            fail("bucket listing through node %d gave %r" % (j, names))
    print("ok roundtrip")


def delete(access, secret, endpoint, bucket, key):
    s3 = client(endpoint, access, secret)
    try:
        r = s3.delete_object(Bucket=bucket, Key=key)
        print("status %d" % r["ResponseMetadata"]["HTTPStatusCode"])
    except ClientError as e:
        print("status %d" % status_of(e))


def status_of(error):
    return error.response.get("ResponseMetadata", {}).get("HTTPStatusCode", 0)


def put(access, secret, endpoint, bucket, key, size, seed):
    s3 = client(endpoint, access, secret)
    with elapsed():
        put_once(s3, bucket, key, size, seed)


class elapsed:
    """Writes how long its block took on standard error."""

    def __enter__(self):
        self.start = time.monotonic()

    def __exit__(self, *exc):
        print("elapsed_ms %d" % ((time.monotonic() - self.start) * 1000), file=sys.stderr)


def put_once(s3, bucket, key, size, seed):
    try:
        try:
            s3.put_object(Bucket=bucket, Key=key, Body=content(size, seed))
        except s3.exceptions.NoSuchBucket:
            s3.create_bucket(Bucket=bucket)
            s3.put_object(Bucket=bucket, Key=key, Body=content(size, seed))
        print("status 200")
    except ClientError as e:
        print("status %d %s" % (status_of(e), e.response.get("Error", {}).get("Code", "")))
        print(e.response.get("Error", {}).get("Message", ""), file=sys.stderr)


def puts(access, secret, endpoint, bucket, prefix, count, size, seed):
    for i in range(count):
        put_once(client(endpoint, access, secret), bucket, "%s%d" % (prefix, i), size, seed)


def aborted_gets(access, secret, endpoint, bucket, key, count, taken=None):
    for i in range(count):
        conn = signed_head(access, secret, "GET", endpoint, "/%s/%s" % (bucket, key))
        if taken is None:
            time.sleep((i % 5) * 0.005)
        else:
            got = 0
            while got < taken:
                chunk = conn.recv(65536)
                if not chunk:
                    raise SystemExit("the answer ended after %d bytes" % got)
                got += len(chunk)
        if i % 2:
            # Linger 0: the close resets the connection.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    print("aborted %d" % count)


def upload(access, secret, endpoint, bucket, key):
    s3 = client(endpoint, access, secret)
    upload_id = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    part = s3.upload_part(Bucket=bucket, Key=key, UploadId=upload_id, PartNumber=1,
                          Body=content(1000, 1))
    print("%s %s" % (upload_id, part["ETag"]))


def writes(access, secret, endpoint, bucket, key, upload_id, etag):
    s3 = client(endpoint, access, secret)
    attempts = [
        ("put-inline", lambda: s3.put_object(Bucket=bucket, Key="w-small",
                                             Body=content(1000, 7))),
        ("put-erasure-coded", lambda: s3.put_object(Bucket=bucket, Key="w-large",
                                                    Body=content(3 * MIB, 8))),
        ("copy", lambda: s3.copy_object(Bucket=bucket, Key="w-copy",
                                        CopySource={"Bucket": bucket, "Key": "obj"})),
        ("create-bucket", lambda: s3.create_bucket(Bucket=bucket + "-other")),
        ("create-upload", lambda: s3.create_multipart_upload(Bucket=bucket, Key="w-mp")),
        ("upload-part", lambda: s3.upload_part(Bucket=bucket, Key=key, UploadId=upload_id,
                                               PartNumber=2, Body=content(1000, 2))),
        ("complete", lambda: s3.complete_multipart_upload(
            Bucket=bucket, Key=key, UploadId=upload_id,
            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})),
        ("delete", lambda: s3.delete_object(Bucket=bucket, Key="obj")),
    ]
    for name, attempt in attempts:
        try:
            attempt()
            print("%s status 200" % name)
        except ClientError as e:
            err = e.response.get("Error", {})
            chain = " io-chain" if "io: " in err.get("Message", "") else ""
            print("%s status %d %s%s" % (name, status_of(e), err.get("Code", ""), chain))
            print("%s: %s" % (name, err.get("Message", "")), file=sys.stderr)


def check(access, secret, endpoint, bucket, key, size, seeds):
    s3 = client(endpoint, access, secret)
    try:
        with elapsed():
            got = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
    except ClientError as e:
        print("status %d" % status_of(e))
        return
    for seed in seeds:
        if got == content(size, seed):
            print("match %d" % seed)
            return
    print("WRONG (%d bytes)" % len(got))


def signed_get(endpoint, access, secret, path, timeout):
    """An open connection and the reply to a signed GET of `path` (its body unread)."""
    req = AWSRequest(method="GET", url=endpoint + path)
    S3SigV4Auth(Credentials(access, secret), "s3", "us-east-1").add_auth(req)
    host = urllib.parse.urlparse(endpoint)
    conn = http.client.HTTPConnection(host.hostname, host.port, timeout=timeout)
    conn.request("GET", path, headers=dict(req.headers.items()))
    return conn, conn.getresponse()


def burst(access, secret, endpoint, bucket, key, size, seed, seconds, connections):
    want = content(size, seed)
    until = time.monotonic() + seconds
    failed = []

    def run():
        while time.monotonic() < until:
            try:
                conn, reply = signed_get(endpoint, access, secret, "/%s/%s" % (bucket, key), 30)
                ok = reply.status == 200 and reply.read() == want
                conn.close()
            except OSError:
                ok = False
            if not ok:
                failed.append(1)

    threads = [threading.Thread(target=run) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("burst ok" if not failed else "burst %d failed" % len(failed))


def gets(access, secret, endpoint, bucket, size, seed, limit, keys):
    want = content(size, seed)
    outcomes = [None] * len(keys)

    view = memoryview(want)

    def run(i):
        start = time.monotonic()
        got = 0  # bytes that arrived, each compared as it came
        try:
            # A reply that stalls for the whole limit is as good as cut.
            conn, reply = signed_get(endpoint, access, secret, "/%s/%s" % (bucket, keys[i]), limit)
            if reply.status != 200:
                outcomes[i] = "status %d" % reply.status
                return
            while True:
                chunk = reply.read(1 << 20)
                if not chunk:
                    break
                if got + len(chunk) > size or view[got:got + len(chunk)] != chunk:
                    outcomes[i] = "WRONG"
                    return
                got += len(chunk)
        except OSError:
            pass
        took = time.monotonic() - start
        if got < size:
            outcomes[i] = "short %d" % got
        elif took > limit:
            outcomes[i] = "slow %d" % (took * 1000)
        else:
            outcomes[i] = "match"

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(keys))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for o in outcomes:
        print(o)


def signed_head(access, secret, method, endpoint, path, body=b""):
    """Connects and sends the head of a signed request whose body is `body`."""
    url = endpoint + path
    req = AWSRequest(method=method, url=url, data=body,
                     headers={"Content-Length": str(len(body))} if body else {})
    S3SigV4Auth(Credentials(access, secret), "s3", "us-east-1").add_auth(req)
    host = urllib.parse.urlparse(endpoint)
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, host.netloc)
    for k, v in req.headers.items():
        head += "%s: %s\r\n" % (k, v)
    conn = socket.create_connection((host.hostname, host.port), timeout=120)
    conn.sendall((head + "\r\n").encode())
    return conn


def wait_for_go(scratch):
    go = os.path.join(scratch, "go")
    for _ in range(1200):
        if os.path.exists(go):
            return
        time.sleep(0.05)
    fail("no go within a minute")


def read_head(conn):
    """The reply status and whatever body bytes came with the head (0 when none came)."""
    reply = b""
    try:
        while b"\r\n\r\n" not in reply:
            chunk = conn.recv(65536)
            if not chunk:
                return 0, b"", {}
            reply += chunk
    except OSError:
        return 0, b"", {}
    head, rest = reply.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), rest, headers


def put_paused(access, secret, scratch, endpoint, bucket, key, size, seed):
    body = content(size, seed)
    conn = signed_head(access, secret, "PUT", endpoint, "/%s/%s" % (bucket, key), body)
    conn.sendall(body[: size // 2])
    print("half sent", flush=True)
    wait_for_go(scratch)
    try:
        conn.sendall(body[size // 2:])
    except OSError:
        pass  # the node went away: the reply (if any) tells
    status, _, _ = read_head(conn)
    print("status %d" % status)


def get_paused(access, secret, scratch, endpoint, bucket, key, size, seed):
    want = content(size, seed)
    conn = signed_head(access, secret, "GET", endpoint, "/%s/%s" % (bucket, key))
    status, head_bytes, headers = read_head(conn)
    got = bytearray(head_bytes)
    if status != 200:
        print("status %d" % status)
        return
    if int(headers.get("content-length", "-1")) != size:
        print("WRONG content-length %s" % headers.get("content-length"))
        return
    try:
        while len(got) < 2 * MIB:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        print("half read", flush=True)
        wait_for_go(scratch)
        while len(got) < size:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    if got[:size] != want[: len(got)] or len(got) > size:
        print("WRONG")
    elif len(got) < size:
        print("short %d" % len(got))
    else:
        print("match")


def main():
    access, secret, scratch, command = sys.argv[1:5]
    args = sys.argv[5:]
    if command == "roundtrip":
        roundtrip(access, secret, scratch, args[0], args[1:])
    elif command == "put":
        put(access, secret, args[0], args[1], args[2], int(args[3]), int(args[4]))
    elif command == "puts":
        puts(access, secret, args[0], args[1], args[2], int(args[3]), int(args[4]), int(args[5]))
    elif command == "aborted-gets":
        aborted_gets(access, secret, args[0], args[1], args[2], int(args[3]),
                     int(args[4]) if len(args) > 4 else None)
    elif command == "check":
        check(access, secret, args[0], args[1], args[2], int(args[3]),
              [int(s) for s in args[4:]])
    elif command == "delete":
        delete(access, secret, args[0], args[1], args[2])
    elif command == "upload":
        upload(access, secret, args[0], args[1], args[2])
    elif command == "writes":
        writes(access, secret, args[0], args[1], args[2], args[3], args[4])
    elif command == "put-paused":
        put_paused(access, secret, scratch, args[0], args[1], args[2], int(args[3]),
                   int(args[4]))
    elif command == "get-paused":
        get_paused(access, secret, scratch, args[0], args[1], args[2], int(args[3]),
                   int(args[4]))
    elif command == "burst":
        burst(access, secret, args[0], args[1], args[2], int(args[3]), int(args[4]),
              float(args[5]), int(args[6]))
    elif command == "gets":
        gets(access, secret, args[0], args[1], int(args[2]), int(args[3]), float(args[4]),
             args[5:])
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
