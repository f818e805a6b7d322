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

import boto3
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

BUCKET = "zv-stop"
SIZE = 1024 * 1024


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def main():
    endpoint, ak, sk, pid, sig, mode = sys.argv[1:7]
    pid = int(pid)
    sig = signal.SIGINT if sig == "INT" else signal.SIGTERM
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                      aws_secret_access_key=sk, region_name="us-east-1",
                      config=Config(retries={"max_attempts": 1}))
    try:
        s3.create_bucket(Bucket=BUCKET)
    except (s3.exceptions.BucketAlreadyOwnedByYou, s3.exceptions.BucketAlreadyExists):
        pass

    url = endpoint + "/" + BUCKET + "/in-flight"
    req = AWSRequest(method="PUT", url=url, data=b"x" * SIZE,
                     headers={"Content-Length": str(SIZE)})
    S3SigV4Auth(Credentials(ak, sk), "s3", "us-east-1").add_auth(req)
    host = urllib.parse.urlparse(endpoint)
    conn = socket.create_connection((host.hostname, host.port))
    head = "PUT /" + BUCKET + "/in-flight HTTP/1.1\r\nHost: " + host.netloc + "\r\n"
    for k, v in req.headers.items():
        head += k + ": " + v + "\r\n"
    head += "\r\n"
    conn.sendall(head.encode())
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
