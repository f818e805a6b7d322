"""What boto3 states about its writes, held to: checksums, preconditions and signed headers.

Usage: boto3_writes.py ENDPOINT REGION ACCESS_KEY SECRET_KEY
Prints "ok" when every check passed; any failure raises.
"""
import datetime
import hashlib
import sys

from botocore.exceptions import MissingDependencyException

from s3_test_client import client, error_of

endpoint, region, access, secret = sys.argv[1:5]
s3 = client(endpoint, region, access, secret)


def with_header(event, name, value, call, *args, **kwargs):
    """`call` with header `name` set at `event` ("before-sign": signed, "before-send": added
    after signing)."""
    def hook(request, **_):
        request.headers[name] = value
    s3.meta.events.register_first(event, hook)
    try:
        return call(*args, **kwargs)
    finally:
        s3.meta.events.unregister(event, hook)


B = "writes"
s3.create_bucket(Bucket=B)
data = b"checksummed body " * 1000

# Checksums the client computes are verified; a wrong or malformed one stores nothing.
for alg in ("CRC32", "CRC32C", "SHA1", "SHA256"):
    try:
        s3.put_object(Bucket=B, Key="sum/" + alg, Body=data, ChecksumAlgorithm=alg)
    except MissingDependencyException:
        continue  # CRC32C needs the CRT extension
    assert s3.get_object(Bucket=B, Key="sum/" + alg)["Body"].read() == data, alg
assert error_of(s3.put_object, Bucket=B, Key="sum/bad", Body=data,
                ChecksumCRC32="AAAAAA==") == ("BadDigest", 400)
assert error_of(s3.put_object, Bucket=B, Key="sum/bad", Body=data,
                ChecksumSHA256="bm90IGEgZGlnZXN0") == ("InvalidRequest", 400)
assert error_of(s3.head_object, Bucket=B, Key="sum/bad")[1] == 404
up = s3.create_multipart_upload(Bucket=B, Key="sum/mp")["UploadId"]
part = s3.upload_part(Bucket=B, Key="sum/mp", UploadId=up, PartNumber=1, Body=data,
                      ChecksumAlgorithm="SHA256")
assert part["ETag"] == '"%s"' % hashlib.md5(data).hexdigest()
assert error_of(s3.upload_part, Bucket=B, Key="sum/mp", UploadId=up, PartNumber=2, Body=data,
                ChecksumSHA1="AAAAAAAAAAAAAAAAAAAAAAAAAAA=") == ("BadDigest", 400)

# Preconditions on the version a write replaces, and on a copy's source.
etag = s3.put_object(Bucket=B, Key="cond/k", Body=b"one")["ETag"]
assert error_of(with_header, "before-sign.s3.PutObject", "If-None-Match", "*",
                s3.put_object, Bucket=B, Key="cond/k", Body=b"two") == ("PreconditionFailed", 412)
with_header("before-sign.s3.PutObject", "If-Match", etag,
            s3.put_object, Bucket=B, Key="cond/k", Body=b"two")
assert s3.get_object(Bucket=B, Key="cond/k")["Body"].read() == b"two"
with_header("before-sign.s3.PutObject", "If-None-Match", "*",
            s3.put_object, Bucket=B, Key="cond/new", Body=b"new")
src = {"Bucket": B, "Key": "cond/new"}
new_etag = '"%s"' % hashlib.md5(b"new").hexdigest()
s3.copy_object(Bucket=B, Key="cond/copy", CopySource=src, CopySourceIfMatch=new_etag)
assert error_of(s3.copy_object, Bucket=B, Key="cond/copy2", CopySource=src,
                CopySourceIfNoneMatch=new_etag) == ("PreconditionFailed", 412)
assert error_of(s3.copy_object, Bucket=B, Key="cond/copy2", CopySource=src,
                CopySourceIfModifiedSince=datetime.datetime(2200, 1, 1)) == (
                    "PreconditionFailed", 412)
assert error_of(s3.copy_object, Bucket=B, Key="cond/copy2", CopySource=src,
                CopySourceIfUnmodifiedSince=datetime.datetime(2000, 1, 1)) == (
                    "PreconditionFailed", 412)
assert error_of(s3.head_object, Bucket=B, Key="cond/copy2")[1] == 404

# An x-amz-* header added after signing is refused, and nothing is stored.
assert error_of(with_header, "before-send.s3.PutObject", "x-amz-meta-added", "1",
                s3.put_object, Bucket=B, Key="replay/k", Body=b"x") == ("AccessDenied", 403)
assert error_of(s3.head_object, Bucket=B, Key="replay/k")[1] == 404

print("ok")
