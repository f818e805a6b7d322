#!/usr/bin/python3
"""Drives one zendrovad around the replacement of some of its disks by blank ones, as the
README tells an operator to put them back.

    replaced_disk_client.py ENDPOINT ACCESS_KEY SECRET_KEY IDS_FILE PHASE

Beyond the parity count (6 disks, parity 2, 3 of them replaced):
PHASE "write": makes an unversioned and a versioned bucket and writes an inline and an
erasure-coded object into each; the versioned objects' version ids go to IDS_FILE.
PHASE "put" (disks replaced): the buckets' own records are on 3 of the 6 disks, out of a
read's reach, while the buckets exist: a PUT of every key, CreateMultipartUpload and
Get/PutBucketVersioning answer 503 ServiceUnavailable, HeadBucket 200.
PHASE "read" (disks replaced): a GET and a HEAD of every key, and a GET of every version by
its id, answer 404: 3 of the 6 disks hold no record of it, half the set, which the read's
vote takes for a missing object.

Within the parity count (any layout):
PHASE "write-versions": makes a versioned bucket and writes two versions of an inline and
of an erasure-coded object; every key's version ids, oldest first, go to IDS_FILE.
PHASE "within" (disks replaced): every version whole by its id and the newest, the listing
and GetBucketVersioning as before; then a PUT of a new key and over every key answered
200, read back, their ids added to IDS_FILE.
PHASE "whole" (the old disks back): every version whole by its id, and the newest whole
as one of its key's versions.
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
WITHIN = "zv-within"


def body_of(key, index):
    """Version `index` of `key`: erasure-coded for a key named "coded...", inline else."""
    digest = hashlib.sha256(("%s#%d" % (key, index)).encode()).digest()
    return digest * (16384 if key.startswith("coded") else 128)


def read_whole(s3, key, version_id=None):
    extra = {"VersionId": version_id} if version_id else {}
    got = s3.get_object(Bucket=WITHIN, Key=key, **extra)
    return got["Body"].read(), got.get("VersionId")


def check_versions(s3, ids, latest_is_last):
    for key, versions in ids.items():
        for i, vid in enumerate(versions):
            body, _ = read_whole(s3, key, vid)
            if body != body_of(key, i):
                fail("version %d of %s read back differs" % (i, key))
        body, vid = read_whole(s3, key)
        if latest_is_last:
            if vid != versions[-1] or body != body_of(key, len(versions) - 1):
                fail("the newest of %s is %s, not its last version %s"
                     % (key, vid, versions[-1]))
        elif vid not in versions or body != body_of(key, versions.index(vid)):
            fail("the newest of %s (%s) is none of its versions whole" % (key, vid))


def within(s3, ids_file):
    with open(ids_file) as f:
        ids = json.load(f)
    check_versions(s3, ids, True)
    listed = [o["Key"] for o in s3.list_objects_v2(Bucket=WITHIN).get("Contents", [])]
    if listed != sorted(ids):
        fail("the listing holds %s, not %s" % (listed, sorted(ids)))
    status = s3.get_bucket_versioning(Bucket=WITHIN).get("Status")
    if status != "Enabled":
        fail("GetBucketVersioning answered %s, not Enabled" % status)
    ids["new-%d.bin" % len(ids)] = []
    for key in list(ids):
        put = s3.put_object(Bucket=WITHIN, Key=key, Body=body_of(key, len(ids[key])))
        ids[key].append(put["VersionId"])
    check_versions(s3, ids, True)
    with open(ids_file, "w") as f:
        json.dump(ids, f)


def beyond(s3, phase, ids):
    for bucket in BUCKETS:
        if phase == "put":
            got = error_of(lambda: s3.head_bucket(Bucket=bucket))
            if got is not None:
                fail("a HEAD of bucket %s answered %s, not 200" % (bucket, got))
            calls = [
                ("GetBucketVersioning", lambda: s3.get_bucket_versioning(Bucket=bucket)),
                ("PutBucketVersioning", lambda: s3.put_bucket_versioning(
                    Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})),
                ("CreateMultipartUpload",
                 lambda: s3.create_multipart_upload(Bucket=bucket, Key="upload.bin")),
            ]
            for key, body in OBJECTS.items():
                calls.append(("PUT of " + key,
                              lambda k=key, b=body: s3.put_object(Bucket=bucket, Key=k, Body=b)))
            for what, call in calls:
                got = error_of(call)
                if got != (503, "ServiceUnavailable"):
                    fail("%s in %s answered %s, not 503 ServiceUnavailable"
                         % (what, bucket, got))
            continue
        for key, body in OBJECTS.items():
            name = "%s/%s" % (bucket, key)
            reads = [("GET", lambda: s3.get_object(Bucket=bucket, Key=key)),
                     ("HEAD", lambda: s3.head_object(Bucket=bucket, Key=key))]
            if bucket == VERSIONED:
                reads.append(("GET by id", lambda: s3.get_object(
                    Bucket=bucket, Key=key, VersionId=ids[key])))
            for what, call in reads:
                got = error_of(call)
                if got is None or got[0] != 404:
                    fail("a %s of %s answered %s, not 404" % (what, name, got))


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
    elif phase == "write-versions":
        s3.create_bucket(Bucket=WITHIN)
        s3.put_bucket_versioning(Bucket=WITHIN, VersioningConfiguration={"Status": "Enabled"})
        ids = {}
        for key in ("inline.bin", "coded.bin"):
            ids[key] = [s3.put_object(Bucket=WITHIN, Key=key, Body=body_of(key, i))["VersionId"]
                        for i in range(2)]
        check_versions(s3, ids, True)
        with open(ids_file, "w") as f:
            json.dump(ids, f)
    elif phase == "within":
        within(s3, ids_file)
    elif phase == "whole":
        with open(ids_file) as f:
            check_versions(s3, json.load(f), False)
    elif phase in ("put", "read"):
        with open(ids_file) as f:
            beyond(s3, phase, json.load(f))
    else:
        fail("unknown phase " + phase)


if __name__ == "__main__":
    main()
