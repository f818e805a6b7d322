#!/usr/bin/python3
"""Writes to a running zendrovad that the test kills in the middle of it.

    crash_loop_client.py ENDPOINT ACCESS_KEY SECRET_KEY PHASE

PHASE "write": makes the bucket unless it is there, then 8 writers PUT bodies of 1 KiB to
8 MiB (most of them small, half of them above the inline size) over a dozen keys until the
process ends, each printing "put KEY SIZE" for every PUT answered 200. A PUT that fails
(the node killed under it) is tried no more.
PHASE "again": PUTs a small body to every key once, trying again while the node answers
503 (it may still be settling what the kill cut). Exits non-zero with a message when a key
cannot be written.
"""

import os
import random
import sys
import threading
import time

from botocore.exceptions import BotoCoreError, ClientError

from s3_test_support import client, ensure_bucket, fail

BUCKET = "zv-crash-loop"
KEYS = ["k%02d" % i for i in range(12)]
WRITERS = 8
KIB = 1024
MIB = 1024 * KIB


def body_size(rng):
    pick = rng.random()
    if pick < 0.5:
        return rng.randint(1 * KIB, 64 * KIB)
    if pick < 0.9:
        return rng.randint(200 * KIB, 1 * MIB)
    return rng.randint(1 * MIB, 8 * MIB)


def writer(endpoint, access, secret, block, out_lock):
    rng = random.Random()
    s3 = client(endpoint, access, secret, one_attempt=True)
    while True:
        key = rng.choice(KEYS)
        size = body_size(rng)
        start = rng.randrange(0, len(block) - size + 1)
        try:
            s3.put_object(Bucket=BUCKET, Key=key, Body=block[start:start + size])
        except (BotoCoreError, ClientError):
            time.sleep(0.05)
            continue
        with out_lock:
            print("put %s %d" % (key, size), flush=True)


def again(s3):
    for key in KEYS:
        deadline = time.monotonic() + 60
        while True:
            try:
                s3.put_object(Bucket=BUCKET, Key=key, Body=b"written again: " + key.encode())
                break
            except ClientError as e:
                code = e.response["ResponseMetadata"]["HTTPStatusCode"]
                if code != 503 or time.monotonic() > deadline:
                    fail("PUT %s answered %s" % (key, e.response["Error"]))
                time.sleep(0.2)


def main():
    endpoint, access, secret, phase = sys.argv[1:5]
    s3 = client(endpoint, access, secret)
    if phase == "again":
        again(s3)
        return
    ensure_bucket(s3, BUCKET)
    out_lock = threading.Lock()
    block = os.urandom(8 * MIB)
    threads = [threading.Thread(target=writer, args=(endpoint, access, secret, block, out_lock),
                                daemon=True) for _ in range(WRITERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
