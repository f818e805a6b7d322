#!/usr/bin/python3
"""Reads of objects spread over many buckets, from many connections at once.

    many_buckets_client.py ENDPOINT ACCESS_KEY SECRET_KEY BUCKETS CONNECTIONS

Makes BUCKETS buckets with one small object each, then CONNECTIONS clients (one connection
each) read the head of every object in every bucket. Every read must answer 200. Prints
"ok N" (the reads) and exits 0, or exits non-zero with a message on the first mismatch.
"""

import sys
import threading

import boto3
from botocore.config import Config


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def client(endpoint, ak, sk):
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                        aws_secret_access_key=sk, region_name="us-east-1",
                        config=Config(retries={"max_attempts": 1}, max_pool_connections=1))


def main():
    endpoint, ak, sk, buckets, connections = sys.argv[1:6]
    names = ["zv-many-%03d" % b for b in range(int(buckets))]
    s3 = client(endpoint, ak, sk)
    for name in names:
        s3.create_bucket(Bucket=name)
        s3.put_object(Bucket=name, Key="k", Body=b"x")

    errors, reads = [], [0]
    lock = threading.Lock()

    def read_all():
        c = client(endpoint, ak, sk)
        for name in names:
            try:
                c.head_object(Bucket=name, Key="k")
                with lock:
                    reads[0] += 1
            except Exception as e:  # noqa: BLE001 - every failure is reported alike
                with lock:
                    errors.append("%s: %s" % (name, e))

    threads = [threading.Thread(target=read_all) for _ in range(int(connections))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail("%d reads failed, the first: %s" % (len(errors), errors[0]))
    print("ok %d" % reads[0])


if __name__ == "__main__":
    main()
