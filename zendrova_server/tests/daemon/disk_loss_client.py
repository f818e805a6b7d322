#!/usr/bin/python3
"""Drives a running zendrovad around the loss or the filling of one disk.

    disk_loss_client.py ENDPOINT ACCESS_KEY SECRET_KEY PHASE

PHASE "before": makes the bucket and writes an object.
PHASE "after" (one disk has lost the bucket's directory): a new write answers 503
ServiceUnavailable, not NoSuchBucket; the bucket still answers HEAD and a CreateBucket
as existing; the old object reads back byte for byte.
PHASES "big-object" and "big-part" (one disk has a few MiB of room): a 16 MiB object, a
16 MiB part of a new upload, fail with a server error. PHASE "small": a small object is
written and read back.
Exits non-zero with a message on the first mismatch.
"""

import hashlib
import sys

from s3_test_support import client, error_of, fail

BUCKET = "zv-disk-loss"
OLD = "old.bin"
OLD_BYTES = hashlib.sha256(b"zendrovad").digest() * 40000  # 1.25 MiB: erasure-coded


def main():
    endpoint, access, secret, phase = sys.argv[1:5]
    # One attempt per call: a 503 must reach this script, not be retried away.
    s3 = client(endpoint, access, secret, one_attempt=True)
    if phase == "before":
        s3.create_bucket(Bucket=BUCKET)
        s3.put_object(Bucket=BUCKET, Key=OLD, Body=OLD_BYTES)
        return
    big = OLD_BYTES * 13
    if phase == "big-object":
        got = error_of(lambda: s3.put_object(Bucket=BUCKET, Key="big.bin", Body=big))
        if got is None or got[0] < 500:
            fail(f"a write larger than a disk's room answered {got}")
        return
    if phase == "big-part":
        upload = s3.create_multipart_upload(Bucket=BUCKET, Key="big.bin")["UploadId"]
        got = error_of(lambda: s3.upload_part(Bucket=BUCKET, Key="big.bin", UploadId=upload,
                                              PartNumber=1, Body=big))
        if got is None or got[0] < 500:
            fail(f"a part larger than a disk's room answered {got}")
        return
    if phase == "small":
        s3.put_object(Bucket=BUCKET, Key="small.bin", Body=b"still room")
        if s3.get_object(Bucket=BUCKET, Key="small.bin")["Body"].read() != b"still room":
            fail("the small object read back differs")
        return
    for body in (b"small", OLD_BYTES):
        got = error_of(lambda: s3.put_object(Bucket=BUCKET, Key="new.bin", Body=body))
        if got != (503, "ServiceUnavailable"):
            fail(f"a write of {len(body)} bytes answered {got}, not 503 ServiceUnavailable")
    s3.head_bucket(Bucket=BUCKET)
    got = error_of(lambda: s3.create_bucket(Bucket=BUCKET))
    if got is None or got[0] != 409:
        fail(f"CreateBucket of the existing bucket answered {got}")
    read = s3.get_object(Bucket=BUCKET, Key=OLD)["Body"].read()
    if read != OLD_BYTES:
        fail(f"the old object read back {len(read)} bytes that differ")


if __name__ == "__main__":
    main()
