#!/usr/bin/python3
"""Drives a running zendrovad with the real S3 clients (boto3 and the aws command line).

    s3_client.py ENDPOINT ACCESS_KEY SECRET_KEY SCRATCH_DIR PHASE [objects]

Both phases first read the configuration view (signed) and check that it masks the secret.
PHASE "write": makes two buckets (aws s3 mb, boto3) and lists them; with "objects" it also
uploads a 100 MiB file in parts (boto3) and a small one (aws s3 cp), reads both back and
compares them, lists, and deletes one more object.
PHASE "check": after a restart, what was written before is still there (objects byte for
byte); then everything is deleted, buckets included.
Exits non-zero with a message on the first mismatch.
"""

import hashlib
import json
import os
import subprocess
import sys
import urllib.request

from boto3.s3.transfer import TransferConfig

from s3_test_support import REGION, client, fail, signed_headers

BUCKET = "zv-e2e"
OTHER_BUCKET = "zv-e2e-other"
BIG = "big/object.bin"
SMALL = "small.txt"
BIG_SIZE = 100 * 1024 * 1024


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def aws(endpoint, access, secret, *args):
    env = dict(os.environ, AWS_ACCESS_KEY_ID=access, AWS_SECRET_ACCESS_KEY=secret,
               AWS_DEFAULT_REGION=REGION, AWS_CONFIG_FILE="/dev/null",
               AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    out = subprocess.run(["/usr/bin/aws", "--endpoint-url", endpoint, *args], env=env,
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        fail("aws %s: %s %s" % (" ".join(args), out.stdout, out.stderr))
    return out.stdout


def admin_config(endpoint, access, secret):
    """The node's configuration view, fetched with a signed GET."""
    url = endpoint + "/zendrova/admin/v1/config"
    headers = signed_headers("GET", url, access, secret)
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers),
                                timeout=30) as resp:
        return json.loads(resp.read())


def main():
    endpoint, access, secret, scratch, phase = sys.argv[1:6]
    objects = sys.argv[6:7] == ["objects"]
    s3 = client(endpoint, access, secret)
    view = admin_config(endpoint, access, secret)
    if view["credentials"] != [{"access_key": access, "secret_key": "***"}]:
        fail("the configuration view shows %r" % view["credentials"])
    if secret in json.dumps(view):
        fail("the configuration view leaks the secret key")
    if phase == "write":
        aws(endpoint, access, secret, "s3", "mb", "s3://" + BUCKET)
        s3.create_bucket(Bucket=OTHER_BUCKET)
    elif phase != "check":
        fail("unknown phase " + phase)
    names = sorted(b["Name"] for b in s3.list_buckets().get("Buckets", []))
    if names != [BUCKET, OTHER_BUCKET]:
        fail("bucket listing gave %r" % names)
    if BUCKET not in aws(endpoint, access, secret, "s3", "ls"):
        fail("aws s3 ls does not show " + BUCKET)
    if objects:
        check_objects(s3, endpoint, access, secret, scratch, phase)
    if phase == "check":
        s3.delete_bucket(Bucket=OTHER_BUCKET)
        aws(endpoint, access, secret, "s3", "rb", "s3://" + BUCKET)
        names = [b["Name"] for b in s3.list_buckets().get("Buckets", [])]
        if names:
            fail("buckets still listed after their deletion: %r" % names)
    print("ok " + phase)


def check_objects(s3, endpoint, access, secret, scratch, phase):
    big = os.path.join(scratch, "big.bin")
    small = os.path.join(scratch, "small.txt")
    if phase == "write":
        with open(big, "wb") as f:
            f.write(os.urandom(BIG_SIZE))
        with open(small, "w") as f:
            f.write("hello from the aws command line\n")
        cfg = TransferConfig(multipart_threshold=8 << 20, multipart_chunksize=16 << 20,
                             max_concurrency=4)
        s3.upload_file(big, BUCKET, BIG, Config=cfg)
        aws(endpoint, access, secret, "s3", "cp", small, "s3://%s/%s" % (BUCKET, SMALL))
        s3.put_object(Bucket=BUCKET, Key="gone.txt", Body=b"short-lived")
        s3.delete_object(Bucket=BUCKET, Key="gone.txt")

    got = os.path.join(scratch, "big.got")
    s3.download_file(BUCKET, BIG, got)
    if digest(got) != digest(big):
        fail("the big object came back different")
    got_small = os.path.join(scratch, "small.got")
    aws(endpoint, access, secret, "s3", "cp", "s3://%s/%s" % (BUCKET, SMALL), got_small)
    if open(got_small).read() != open(small).read():
        fail("the small object came back different")
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", [])]
    if keys != [BIG, SMALL]:
        fail("listing gave %r" % keys)
    listed = aws(endpoint, access, secret, "s3", "ls", "s3://%s/" % BUCKET, "--recursive")
    if BIG not in listed or SMALL not in listed:
        fail("aws s3 ls gave %r" % listed)
    if phase == "check":
        s3.delete_object(Bucket=BUCKET, Key=BIG)
        aws(endpoint, access, secret, "s3", "rm", "s3://%s/%s" % (BUCKET, SMALL))


if __name__ == "__main__":
    main()
