#!/usr/bin/python3
"""Drives one zendrovad of 6 disks (parity 2) around the replacement of 3 of them by blank
ones, as the README tells an operator to put them back.

    replaced_disk_client.py ENDPOINT ACCESS_KEY SECRET_KEY IDS_FILE PHASE

PHASE "write": makes an unversioned and a versioned bucket and writes an inline and an
erasure-coded object into each; the versioned objects' version ids go to IDS_FILE.
PHASE "put" (disks replaced): a PUT of every key answers 404 NoSuchBucket: the bucket's own
record is on 3 of the 6 disks, which a read takes for a missing bucket.
PHASE "read" (disks replaced): a GET and a HEAD of every key, and a GET of every version by
its id, answer 404: 3 of the 6 disks hold no record of it, half the set, which the read's
vote takes for a missing object.
Exits non-zero with a message on the first mismatch.
"""

import hashlib
import json
import sys

from s3_test_support import client, error_of, fail

BUCKETS = ("zv-replaced", "zv-replaced-versioned")
VERSIONED = BUCKETS[1]
# Below the inline threshold, and above it: erasure-coded into shard files.
OBJECTS = {
    "inline.bin": hashlib.sha256(b"inline").digest() * 128,
    "coded.bin": hashlib.sha256(b"coded").digest() * 16384,
}


def main():
    endpoint, access, secret, ids_file, phase = sys.argv[1:6]
    # One attempt per call: an answer must reach this script as it was given.
    s3 = client(endpoint, access, secret, one_attempt=True)
    if phase == "write":
        ids = {}
        for bucket in BUCKETS:
            s3.create_bucket(Bucket=bucket)
            if bucket == VERSIONED:
                s3.put_bucket_versioning(Bucket=bucket,
                                         VersioningConfiguration={"Status": "Enabled"})
            for key, body in OBJECTS.items():
                put = s3.put_object(Bucket=bucket, Key=key, Body=body)
                if bucket == VERSIONED:
                    ids[key] = put["VersionId"]
                if s3.get_object(Bucket=bucket, Key=key)["Body"].read() != body:
                    fail("%s/%s read back differs" % (bucket, key))
        with open(ids_file, "w") as f:
            json.dump(ids, f)
        return
    with open(ids_file) as f:
        ids = json.load(f)
    for bucket in BUCKETS:
        for key, body in OBJECTS.items():
            name = "%s/%s" % (bucket, key)
            if phase == "put":
                got = error_of(lambda: s3.put_object(Bucket=bucket, Key=key, Body=body))
                if got != (404, "NoSuchBucket"):
                    fail("a PUT of %s answered %s, not 404 NoSuchBucket" % (name, got))
            elif phase == "read":
                reads = [("GET", lambda: s3.get_object(Bucket=bucket, Key=key)),
                         ("HEAD", lambda: s3.head_object(Bucket=bucket, Key=key))]
                if bucket == VERSIONED:
                    reads.append(("GET by id", lambda: s3.get_object(
                        Bucket=bucket, Key=key, VersionId=ids[key])))
                for what, call in reads:
                    got = error_of(call)
                    if got is None or got[0] != 404:
                        fail("a %s of %s answered %s, not 404" % (what, name, got))
            else:
                fail("unknown phase " + phase)


if __name__ == "__main__":
    main()
