"""Keys that XML or a URL decoder could take for something else, and calls that the
server refuses, through boto3 against a test server.

Usage: boto3_odd_keys.py ENDPOINT REGION ACCESS_KEY SECRET_KEY
Prints "ok" when every check passed; any failure raises.
"""
import sys
from urllib.parse import unquote

from s3_test_client import client, error_of

endpoint, region, access, secret = sys.argv[1:5]
s3 = client(endpoint, region, access, secret)

B = "odd"
s3.create_bucket(Bucket=B)
ODD = ["a+b", "100%", "50%25", "sp ace", " lead", "trail ", " ", "  ", "k\x01", "k1", "k2",
       "cr\r", "\u00e9/\u00fc", "\u65e5\u672c", "q?&=#", "d/x+y"]
for k in ODD:
    s3.put_object(Bucket=B, Key=k, Body=k.encode())


def byte_sorted(items):
    return sorted(items, key=lambda s: s.encode())


def walk(op, page_size, **extra):
    names = []
    pages = s3.get_paginator(op).paginate(Bucket=B, PaginationConfig={"PageSize": page_size},
                                          **extra)
    for page in pages:
        names += [o["Key"] for o in page.get("Contents", [])]
        names += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
    return names


grouped = []
for k in byte_sorted(ODD):
    name = k[:k.index("/") + 1] if "/" in k else k
    if not grouped or grouped[-1] != name:
        grouped.append(name)

# boto3 asks for URL-encoded listings by default and decodes them: every key comes back
# exactly, once, whatever the page size.
for op in ("list_objects", "list_objects_v2"):
    for size in (1, 3, 1000):
        got = walk(op, size)
        assert got == byte_sorted(ODD), (op, size, got)
    got = walk(op, 1, Delimiter="/")
    assert got == grouped, (op, got)

# Asked for explicitly, the encoding is left to the caller to undo.
for op in (s3.list_objects, s3.list_objects_v2):
    res = op(Bucket=B, EncodingType="url")
    assert res["EncodingType"] == "url", res
    raw = [o["Key"] for o in res["Contents"]]
    assert "a%2Bb" in raw and "100%25" in raw and "k%01" in raw, raw
    assert [unquote(k) for k in raw] == byte_sorted(ODD), raw

# Keys of white space alone, or around the key, are deleted as sent.
blank = [" ", "  ", " lead", "trail "]
res = s3.delete_objects(Bucket=B, Delete={"Objects": [{"Key": k} for k in blank]})
assert sorted(d["Key"] for d in res["Deleted"]) == sorted(blank), res
assert not res.get("Errors"), res
left = [k for k in ODD if k not in blank]
assert walk("list_objects_v2", 1000) == byte_sorted(left)

# What is not served is refused, and nothing changes.
K = "k1"
refused = [
    (s3.get_object_acl, {"Key": K}),
    (s3.put_object_acl, {"Key": K, "ACL": "private"}),
    (s3.get_object_tagging, {"Key": K}),
    (s3.put_object_tagging, {"Key": K, "Tagging": {"TagSet": [{"Key": "t", "Value": "v"}]}}),
    (s3.delete_object_tagging, {"Key": K}),
    (s3.put_object_retention, {"Key": K, "Retention": {"Mode": "GOVERNANCE"}}),
    (s3.put_object_legal_hold, {"Key": K, "LegalHold": {"Status": "ON"}}),
    (s3.get_object, {"Key": K, "PartNumber": 1}),
    (s3.upload_part_copy, {"Key": K, "UploadId": "u", "PartNumber": 1,
                           "CopySource": {"Bucket": B, "Key": "k2"}}),
    (s3.list_object_versions, {}),
    (s3.list_multipart_uploads, {}),
    (s3.get_bucket_tagging, {}),
    (s3.put_bucket_tagging, {"Tagging": {"TagSet": [{"Key": "t", "Value": "v"}]}}),
    (s3.delete_bucket_tagging, {}),
    (s3.delete_bucket_policy, {}),
    (s3.delete_bucket_cors, {}),
    (s3.delete_bucket_lifecycle, {}),
    (s3.put_bucket_acl, {"ACL": "private"}),
]
for call, args in refused:
    assert error_of(call, Bucket=B, **args) == ("NotImplemented", 501), call.__name__
assert error_of(s3.put_bucket_policy, Bucket="never-made", Policy="{}") == ("NotImplemented", 501)
assert error_of(s3.head_bucket, Bucket="never-made") == ("404", 404)
assert s3.get_object(Bucket=B, Key=K)["Body"].read() == b"k1"
assert s3.get_object(Bucket=B, Key="k2")["Body"].read() == b"k2"
assert walk("list_objects_v2", 1000) == byte_sorted(left)

print("ok")
