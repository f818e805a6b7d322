#!/usr/bin/python3
"""Floods a running zendrovad with DeleteObjects of keys several segments deep beside PUTs
and GETs from other clients, then checks that nothing acknowledged was lost.

    descriptor_flood_client.py ENDPOINT ACCESS_KEY SECRET_KEY DELETERS ROUNDS

DELETERS clients each send ROUNDS DeleteObjects of 1,000 keys (none stored, each five
segments deep, distinct first segments); two writers PUT small objects one after another
and two readers GET what was acknowledged, until the deleters are done. A request may be
refused with 503 (the node is out of room for it); any other failure, a cut connection or a
body that reads back different ends the script non-zero. At the end every acknowledged PUT
must read back whole (a 503 there is retried for a while).
"""

import hashlib
import os
import random
import sys
import threading
import time

from botocore.exceptions import ClientError, EndpointConnectionError

from s3_test_support import client, ensure_bucket, fail

BUCKET = "flood"
KEYS_PER_DELETE = 1000
# A request the node refuses for want of room is answered 503; nothing else is acceptable.
REFUSED = {"SlowDown", "ServiceUnavailable", "503"}


class Run:
    def __init__(self):
        self.lock = threading.Lock()
        self.acked = {}  # key -> sha256 of the body the node acknowledged
        self.failures = []
        self.counts = {"put": 0, "put_refused": 0, "get": 0, "get_refused": 0, "delete": 0,
                       "delete_refused": 0, "key_refused": 0}
        self.deleters_done = threading.Event()

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def failed(self, msg):
        with self.lock:
            self.failures.append(msg)


def error_code(e):
    if isinstance(e, ClientError):
        return e.response.get("Error", {}).get("Code", "") or str(
            e.response.get("ResponseMetadata", {}).get("HTTPStatusCode", ""))
    return type(e).__name__


def guarded(run, name, body):
    """Runs `body`; an exception it lets out is a failure of the run."""
    def wrapper():
        try:
            body()
        except Exception as e:  # noqa: BLE001 - every escape is reported
            run.failed("%s: %s: %s" % (name, type(e).__name__, e))
    return wrapper


def deleter(run, s3, index, rounds):
    for r in range(rounds):
        keys = [{"Key": "d%d-%d-%04d/a/b/c/k" % (index, r, i)} for i in range(KEYS_PER_DELETE)]
        try:
            out = s3.delete_objects(Bucket=BUCKET, Delete={"Objects": keys, "Quiet": False})
        except ClientError as e:
            if error_code(e) in REFUSED:
                run.count("delete_refused")
                continue
            run.failed("DeleteObjects: %s" % e)
            return
        run.count("delete")
        answered = len(out.get("Deleted", [])) + len(out.get("Errors", []))
        if answered != KEYS_PER_DELETE:
            run.failed("DeleteObjects answered %d of %d keys" % (answered, KEYS_PER_DELETE))
        for err in out.get("Errors", []):
            if err.get("Code") not in REFUSED:
                run.failed("DeleteObjects key %s: %s" % (err.get("Key"), err))
                return
            run.count("key_refused")


def writer(run, s3, index):
    n = 0
    while not run.deleters_done.is_set():
        key = "w%d/obj/%05d" % (index, n)
        n += 1
        body = os.urandom(random.choice([100, 4096, 200 * 1024]))
        try:
            s3.put_object(Bucket=BUCKET, Key=key, Body=body)
        except ClientError as e:
            if error_code(e) in REFUSED:
                run.count("put_refused")
                continue
            run.failed("PUT %s: %s" % (key, e))
            return
        run.count("put")
        with run.lock:
            run.acked[key] = hashlib.sha256(body).hexdigest()


def reader(run, s3):
    while not run.deleters_done.is_set():
        with run.lock:
            keys = list(run.acked.items())
        if not keys:
            time.sleep(0.01)
            continue
        key, digest = random.choice(keys)
        try:
            got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        except ClientError as e:
            if error_code(e) in REFUSED:
                run.count("get_refused")
                continue
            run.failed("GET %s: %s" % (key, e))
            return
        run.count("get")
        if hashlib.sha256(got).hexdigest() != digest:
            run.failed("GET %s came back different" % key)
            return


def read_back(s3, key, digest, until):
    """The acknowledged `key` reads back whole; a refusal is retried until `until`."""
    while True:
        try:
            got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        except ClientError as e:
            if error_code(e) in REFUSED and time.monotonic() < until:
                time.sleep(0.1)
                continue
            return "GET %s after the flood: %s" % (key, e)
        if hashlib.sha256(got).hexdigest() != digest:
            return "%s came back different after the flood" % key
        return None


def main():
    endpoint, access, secret = sys.argv[1:4]
    deleters, rounds = int(sys.argv[4]), int(sys.argv[5])
    setup = client(endpoint, access, secret)
    ensure_bucket(setup, BUCKET)
    run = Run()

    # One client (and so one connection pool) per thread; each call is tried once, so the
    # node's own answers are what is judged. A batch of 1,000 keys under the sanitizers on a
    # loaded machine may take minutes: slow is not what this judges (the test's deadline
    # bounds the whole run).
    def make():
        return client(endpoint, access, secret, one_attempt=True, read_timeout=240)

    workers = [threading.Thread(target=guarded(run, "writer", lambda i=i: writer(run, make(), i)))
               for i in range(2)]
    workers += [threading.Thread(target=guarded(run, "reader", lambda: reader(run, make())))
                for _ in range(2)]
    dels = [threading.Thread(target=guarded(run, "deleter",
                                            lambda i=i: deleter(run, make(), i, rounds)))
            for i in range(deleters)]
    for t in workers + dels:
        t.start()
    for t in dels:
        t.join()
    run.deleters_done.set()
    for t in workers:
        t.join()
    if run.failures:
        fail("; ".join(run.failures[:5]))
    if run.counts["put"] == 0:
        fail("no PUT was acknowledged during the flood: %r" % run.counts)

    check = client(endpoint, access, secret)
    until = time.monotonic() + 60
    for key, digest in sorted(run.acked.items()):
        err = read_back(check, key, digest, until)
        if err:
            fail(err)
    print("ok %r" % run.counts)


if __name__ == "__main__":
    try:
        main()
    except EndpointConnectionError as e:
        fail("the node stopped answering: %s" % e)
