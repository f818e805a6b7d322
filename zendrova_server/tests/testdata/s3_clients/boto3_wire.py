"""What boto3 sends on the wire beyond plain requests: DeleteObjects under each checksum
algorithm, empty uploads announced with "Expect: 100-continue", and Signature Version 2.

Usage: boto3_wire.py ENDPOINT REGION ACCESS_KEY SECRET_KEY
Prints "ok" when every check passed; any failure raises.
"""
import io
import sys
import urllib.error
import urllib.request

from botocore.compat import HAS_CRT

from s3_test_client import client, error_of

endpoint, region, access, secret = sys.argv[1:5]
s3 = client(endpoint, region, access, secret)

B = "wire"
s3.create_bucket(Bucket=B)

# DeleteObjects: Content-MD5 by default; with an algorithm chosen, the x-amz-checksum-*
# header of it and x-amz-sdk-checksum-algorithm instead (what current SDKs send for every
# DeleteObjects). CRC32C needs the CRT.
for algorithm in [None, "CRC32", "SHA1", "SHA256"] + (["CRC32C"] if HAS_CRT else []):
    keys = ["del/%s/%d" % (algorithm, i) for i in range(3)]
    for k in keys:
        s3.put_object(Bucket=B, Key=k, Body=b"x")
    extra = {"ChecksumAlgorithm": algorithm} if algorithm else {}
    res = s3.delete_objects(Bucket=B, Delete={"Objects": [{"Key": k} for k in keys]}, **extra)
    assert sorted(d["Key"] for d in res["Deleted"]) == keys, (algorithm, res)
    assert not res.get("Errors"), (algorithm, res)
    assert s3.list_objects_v2(Bucket=B, Prefix="del/%s/" % algorithm)["KeyCount"] == 0, algorithm

# A file-like body is announced with "Expect: 100-continue", an empty one too. The client
# waits for the 100 before it sends the body; a final answer in its place would be taken
# for the answer to the next request on the connection. A short read time-out makes such
# a mix-up fail here instead of waiting.
quick = client(endpoint, region, access, secret, read_timeout=10, max_pool_connections=1)
for i, data in enumerate([b"", b"after", b"", b"", b"x" * 70000, b""]):
    key = "expect/%d" % i
    quick.put_object(Bucket=B, Key=key, Body=io.BytesIO(data))
    assert quick.get_object(Bucket=B, Key=key)["Body"].read() == data, key
    assert quick.head_object(Bucket=B, Key=key)["ContentLength"] == len(data), key

# Signature Version 2, in the header and in a presigned URL: refused, saying why.
v2 = client(endpoint, region, access, secret, signature_version="s3")
assert error_of(v2.list_objects, Bucket=B) == ("InvalidRequest", 400)
url = v2.generate_presigned_url("get_object", Params={"Bucket": B, "Key": "expect/1"},
                                ExpiresIn=300)
assert "AWSAccessKeyId=" in url and "Signature=" in url and "Expires=" in url, url
try:
    urllib.request.urlopen(url)
    raise AssertionError("a Signature Version 2 URL was served")
except urllib.error.HTTPError as e:
    body = e.read().decode()
    assert e.code == 400, (e.code, body)
    assert "<Code>InvalidRequest</Code>" in body and "Signature Version 2" in body, body

print("ok")
