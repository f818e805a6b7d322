"""Object operations through boto3 against a test server.

Usage: boto3_objects.py ENDPOINT REGION ACCESS_KEY SECRET_KEY
Prints "ok" when every check passed; any failure raises.
"""
import hashlib
import os
import sys
import urllib.request

from s3_test_client import client, error_of

endpoint, region, access, secret = sys.argv[1:5]
s3 = client(endpoint, region, access, secret)


def md5(data):
    return hashlib.md5(data).hexdigest()




B = "objects"
s3.create_bucket(Bucket=B)

# Put, get, head and ranges: inline and erasure-coded sizes.
for size in (0, 1, 4096, 131072, 131073, 3 * 1024 * 1024 + 17):
    data = os.urandom(size)
    key = "sized/%d.bin" % size
    put = s3.put_object(Bucket=B, Key=key, Body=data, ContentType="application/x-test")
    assert put["ETag"] == '"%s"' % md5(data), (size, put["ETag"])
    got = s3.get_object(Bucket=B, Key=key)
    assert got["Body"].read() == data, size
    assert got["ETag"] == put["ETag"] and got["ContentType"] == "application/x-test"
    head = s3.head_object(Bucket=B, Key=key)
    assert head["ContentLength"] == size and head["ETag"] == put["ETag"], head
    if size:
        lo, hi = size // 3, size - 1
        part = s3.get_object(Bucket=B, Key=key, Range="bytes=%d-%d" % (lo, hi))
        assert part["Body"].read() == data[lo:hi + 1], size
        assert part["ContentRange"] == "bytes %d-%d/%d" % (lo, hi, size), part["ContentRange"]
        tail = s3.get_object(Bucket=B, Key=key, Range="bytes=-5")["Body"].read()
        assert tail == data[-5:], size
    assert error_of(s3.get_object, Bucket=B, Key=key, Range="bytes=%d-" % size)[1] == 416

# A head that arrives in more than one read: boto3 sends it in one piece, the server
# takes the first bytes of a new connection in a smaller read.
s3.put_object(Bucket=B, Key="big-head", Body=b"head", Metadata={"m": "v" * 3900})
assert s3.get_object(Bucket=B, Key="big-head")["Body"].read() == b"head"

# Keys as sent, odd characters included.
for key in ("sp ace/é ü", "a+b&c=d?e", "x%2Fy", "trailing.dot."):
    s3.put_object(Bucket=B, Key=key, Body=key.encode())
    assert s3.get_object(Bucket=B, Key=key)["Body"].read() == key.encode(), key

# Copy.
src = os.urandom(200000)
s3.put_object(Bucket=B, Key="copy/src", Body=src, ContentType="text/src")
res = s3.copy_object(Bucket=B, Key="copy/dst", CopySource={"Bucket": B, "Key": "copy/src"})
assert res["CopyObjectResult"]["ETag"] == '"%s"' % md5(src), res
got = s3.get_object(Bucket=B, Key="copy/dst")
assert got["Body"].read() == src and got["ContentType"] == "text/src"
s3.copy_object(Bucket=B, Key="copy/dst2", CopySource="%s/sp ace/é ü" % B,
               MetadataDirective="REPLACE", ContentType="text/new")
assert s3.head_object(Bucket=B, Key="copy/dst2")["ContentType"] == "text/new"
assert error_of(s3.copy_object, Bucket=B, Key="copy/x",
                CopySource={"Bucket": B, "Key": "no/such"}) == ("NoSuchKey", 404)

# Delete: idempotent; missing bucket is an error.
s3.delete_object(Bucket=B, Key="copy/dst2")
s3.delete_object(Bucket=B, Key="copy/dst2")
assert error_of(s3.head_object, Bucket=B, Key="copy/dst2")[1] == 404
assert error_of(s3.delete_object, Bucket="no-such-bucket", Key="k") == ("NoSuchBucket", 404)

# DeleteObjects.
keys = ["batch/%03d" % i for i in range(30)]
for k in keys:
    s3.put_object(Bucket=B, Key=k, Body=b"x")
res = s3.delete_objects(Bucket=B, Delete={"Objects": [{"Key": k} for k in keys + ["batch/none"]]})
assert sorted(d["Key"] for d in res["Deleted"]) == sorted(keys + ["batch/none"]), res
assert not res.get("Errors"), res
res = s3.delete_objects(Bucket=B, Delete={"Objects": [{"Key": "batch/000"}], "Quiet": True})
assert not res.get("Deleted") and not res.get("Errors"), res
assert s3.list_objects_v2(Bucket=B, Prefix="batch/")["KeyCount"] == 0

# Multipart with 5 MiB parts.
parts_data = [os.urandom(5 * 1024 * 1024), os.urandom(5 * 1024 * 1024), os.urandom(1234)]
up = s3.create_multipart_upload(Bucket=B, Key="mp/obj", ContentType="video/x")
uid = up["UploadId"]
parts = []
for n, d in enumerate(parts_data, 1):
    r = s3.upload_part(Bucket=B, Key="mp/obj", UploadId=uid, PartNumber=n, Body=d)
    assert r["ETag"] == '"%s"' % md5(d)
    parts.append({"PartNumber": n, "ETag": r["ETag"]})
assert error_of(s3.complete_multipart_upload, Bucket=B, Key="mp/obj", UploadId=uid,
                MultipartUpload={"Parts": list(reversed(parts))}) == ("InvalidPartOrder", 400)
assert error_of(s3.upload_part, Bucket=B, Key="mp/obj", UploadId="nosuchupload",
                PartNumber=1, Body=b"x") == ("NoSuchUpload", 404)
done = s3.complete_multipart_upload(Bucket=B, Key="mp/obj", UploadId=uid,
                                    MultipartUpload={"Parts": parts})
digests = b"".join(hashlib.md5(d).digest() for d in parts_data)
want_etag = '"%s-%d"' % (hashlib.md5(digests).hexdigest(), len(parts_data))
assert done["ETag"] == want_etag, (done["ETag"], want_etag)
whole = b"".join(parts_data)
got = s3.get_object(Bucket=B, Key="mp/obj")
assert md5(got["Body"].read()) == md5(whole) and got["ETag"] == want_etag
assert got["ContentType"] == "video/x"
lo = 5 * 1024 * 1024 - 10
r = s3.get_object(Bucket=B, Key="mp/obj", Range="bytes=%d-%d" % (lo, lo + 19))["Body"].read()
assert r == whole[lo:lo + 20]
# An abort is refused and leaves the object alone.
up2 = s3.create_multipart_upload(Bucket=B, Key="mp/obj")
assert error_of(s3.abort_multipart_upload, Bucket=B, Key="mp/obj",
                UploadId=up2["UploadId"]) == ("NotImplemented", 501)
assert s3.head_object(Bucket=B, Key="mp/obj")["ETag"] == want_etag

# Presigned GET and PUT.
url = s3.generate_presigned_url("put_object", Params={"Bucket": B, "Key": "pre/signed"},
                                ExpiresIn=300)
body = os.urandom(70000)
req = urllib.request.Request(url, data=body, method="PUT")
with urllib.request.urlopen(req) as resp:
    assert resp.status == 200 and resp.headers["ETag"] == '"%s"' % md5(body)
url = s3.generate_presigned_url("get_object", Params={"Bucket": B, "Key": "pre/signed"},
                                ExpiresIn=300)
with urllib.request.urlopen(url) as resp:
    assert resp.read() == body

print("ok")
