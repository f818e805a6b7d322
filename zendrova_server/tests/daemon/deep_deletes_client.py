#!/usr/bin/python3
"""DeleteObjects of many keys that are not there, beside a client that writes and reads.

    deep_deletes_client.py ENDPOINT ACCESS_KEY SECRET_KEY KEYS

Makes a bucket, then sends DeleteObjects of KEYS deep keys (about 1,024 bytes, about 500
"/" each, each under a first segment of its own), of KEYS keys with five "/", and of KEYS
small keys with four "/" that it PUT first (over a few connections), one request after the
other, while another client PUTs and GETs an object of its own in a loop. Every key of the
batches must be answered Deleted, and each stored key must answer 404 afterwards; every PUT
and GET of the other client must answer 200 with its body, none refused (503). Prints
"batches S1 S2 S3" (the seconds each DeleteObjects took) and "others N" (the other client's
requests), and exits 0, or exits non-zero with a message.
"""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from botocore.exceptions import ClientError

from s3_test_support import client as s3_client
from s3_test_support import fail


def client(endpoint, ak, sk):
    # A batch of deep keys may take minutes in a sanitizer build on a loaded machine.
    return s3_client(endpoint, ak, sk, read_timeout=600)


def deep_key(i):
    key = "d%04d/" % i + "s/" * 508 + "k"
    assert len(key) <= 1024
    return key


# The connections the stored keys are put and looked at through.
CONNECTIONS = 4


def over_connections(endpoint, ak, sk, keys, step):
    """step(client, key) for each key, over CONNECTIONS connections of their own."""
    clients = [client(endpoint, ak, sk) for _ in range(CONNECTIONS)]
    with ThreadPoolExecutor(CONNECTIONS) as pool:
        list(pool.map(lambda c: [step(clients[c], k) for k in keys[c::CONNECTIONS]],
                      range(CONNECTIONS)))


def main():
    endpoint, ak, sk, count = sys.argv[1:5]
    count = int(count)
    bucket = "zv-deep-deletes"
    s3 = client(endpoint, ak, sk)
    s3.create_bucket(Bucket=bucket)

    done = threading.Event()
    errors, others = [], [0]

    def other():
        c = client(endpoint, ak, sk)
        n = 0
        while not done.is_set():
            body = b"other %d" % n
            try:
                c.put_object(Bucket=bucket, Key="other/k", Body=body)
                got = c.get_object(Bucket=bucket, Key="other/k")["Body"].read()
                if got != body:
                    errors.append("other/k read %r, wrote %r" % (got, body))
                    return
            except Exception as e:  # noqa: BLE001 - every failure is reported alike
                errors.append("other client: %s" % e)
                return
            n += 1
            others[0] = n

    t = threading.Thread(target=other)
    t.start()
    # The batches start once the other client is under way.
    while others[0] == 0 and not errors:
        time.sleep(0.01)
    took = []
    stored = ["e%04d/f/g/h/k" % i for i in range(count)]
    try:
        for keys in ([deep_key(i) for i in range(count)],
                     ["p%04d/q/r/s/t/k" % i for i in range(count)], stored):
            if keys is stored:
                over_connections(endpoint, ak, sk, stored,
                                 lambda c, k: c.put_object(Bucket=bucket, Key=k, Body=k.encode()))
            start = time.monotonic()
            r = s3.delete_objects(Bucket=bucket,
                                  Delete={"Objects": [{"Key": k} for k in keys], "Quiet": False})
            took.append(time.monotonic() - start)
            if r.get("Errors"):
                fail("%d keys failed, the first: %s" % (len(r["Errors"]), r["Errors"][0]))
            if len(r.get("Deleted", [])) != len(keys):
                fail("%d of %d keys answered Deleted" % (len(r.get("Deleted", [])), len(keys)))
        still = []

        def gone(c, k):
            try:
                c.head_object(Bucket=bucket, Key=k)
                still.append(k)
            except ClientError as e:
                if e.response["Error"]["Code"] != "404":
                    still.append("%s: %s" % (k, e))

        over_connections(endpoint, ak, sk, stored, gone)
        if still:
            fail("%d stored keys not 404 after their delete, the first: %s" % (len(still),
                                                                               still[0]))
    finally:
        done.set()
        t.join()
    if errors:
        fail(errors[0])
    print("batches %s" % " ".join("%.2f" % s for s in took))
    print("others %d" % others[0])


if __name__ == "__main__":
    main()
