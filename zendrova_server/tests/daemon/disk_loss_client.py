#!/usr/bin/python3
"""Drives a running zendrovad around the loss of one disk's copy of a bucket.

    disk_loss_client.py ENDPOINT ACCESS_KEY SECRET_KEY PHASE

PHASE "before": makes the bucket and writes an object.
PHASE "after" (one disk has lost the bucket's directory): a new write answers 503
ServiceUnavailable, not NoSuchBucket; the bucket still answers HEAD and a CreateBucket
as existing; the old object reads back byte for byte.
Exits non-zero with a message on the first mismatch.
"""

import hashlib
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

BUCKET = "zv-disk-loss"
OLD = "old.bin"
OLD_BYTES = hashlib.sha256(b"zendrovad").digest() * 40000  # 1.25 MiB: erasure-coded


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def error_of(call):
    try:
        call()
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return None


def main():
    endpoint, access, secret, phase = sys.argv[1:5]
    # One attempt per call: a 503 must reach this script, not be retried away.
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access,
                      aws_secret_access_key=secret, region_name="us-east-1",
                      config=Config(s3={"addressing_style": "path"},
                                    retries={"total_max_attempts": 1, "mode": "standard"}))
    if phase == "before":
        s3.create_bucket(Bucket=BUCKET)
        s3.put_object(Bucket=BUCKET, Key=OLD, Body=OLD_BYTES)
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
