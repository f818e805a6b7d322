"""Bucket operations and listings through boto3 against a test server.

Usage: boto3_buckets.py ENDPOINT REGION ACCESS_KEY SECRET_KEY
The server holds the buckets "many" and "small", whose keys stdin lists one per line
(each line the bucket, a TAB and the key), when called.
Prints "ok" when every check passed; any failure raises.
"""
import sys

from s3_test_client import client, error_of

endpoint, region, access, secret = sys.argv[1:5]
listed = {"many": [], "small": []}
for line in sys.stdin:
    bucket, key = line.rstrip("\n").split("\t", 1)
    listed[bucket].append(key)
s3 = client(endpoint, region, access, secret)




# Create, list, probe and delete buckets.
for name in ("zz-last", "aa-first", "mid.dle"):
    s3.create_bucket(Bucket=name)
assert error_of(s3.create_bucket, Bucket="aa-first") == ("BucketAlreadyExists", 409)
names = [b["Name"] for b in s3.list_buckets()["Buckets"]]
assert names == sorted(names) and {"aa-first", "mid.dle", "zz-last", "many"} <= set(names), names
s3.head_bucket(Bucket="mid.dle")
assert error_of(s3.head_bucket, Bucket="no-such-bucket") == ("404", 404)
loc = s3.get_bucket_location(Bucket="mid.dle")
assert loc.get("LocationConstraint") == region, loc

# Versioning: never set, enabled, suspended, enabled again.
assert "Status" not in s3.get_bucket_versioning(Bucket="mid.dle")
for status in ("Enabled", "Suspended", "Enabled"):
    s3.put_bucket_versioning(Bucket="mid.dle", VersioningConfiguration={"Status": status})
    got = s3.get_bucket_versioning(Bucket="mid.dle")
    assert got["Status"] == status, got
assert error_of(
    s3.put_bucket_versioning, Bucket="no-such-bucket", VersioningConfiguration={"Status": "Enabled"}
) == ("NoSuchBucket", 404)
assert error_of(s3.get_bucket_acl, Bucket="mid.dle") == ("NotImplemented", 501)

for name in ("zz-last", "aa-first", "mid.dle"):
    s3.delete_bucket(Bucket=name)
assert error_of(s3.head_bucket, Bucket="aa-first") == ("404", 404)
assert error_of(s3.list_objects_v2, Bucket="aa-first") == ("NoSuchBucket", 404)
assert error_of(s3.delete_bucket, Bucket="many") == ("BucketNotEmpty", 409)

# Listings of "many", V1 and V2, whole and paged, with and without a delimiter.
def walk(bucket, version, page_size=None, delimiter=None, prefix=""):
    op = "list_objects_v2" if version == 2 else "list_objects"
    args = {"Bucket": bucket, "Prefix": prefix}
    if delimiter:
        args["Delimiter"] = delimiter
    config = {"PageSize": page_size} if page_size else {}
    got_keys, got_prefixes, pages = [], [], 0
    for page in s3.get_paginator(op).paginate(**args, PaginationConfig=config):
        pages += 1
        got_keys += [o["Key"] for o in page.get("Contents", [])]
        got_prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        for o in page.get("Contents", []):
            assert o["Size"] == len(o["Key"].encode()), o
            assert o["ETag"].startswith('"') and o["ETag"].endswith('"'), o
            assert ("Owner" in o) == (version == 1), o
    return got_keys, got_prefixes, pages


def grouped(keys, prefix, delimiter):
    flat, rolled = [], []
    for k in byte_sorted(keys):
        if not k.startswith(prefix):
            continue
        rest = k[len(prefix):]
        if delimiter in rest:
            p = prefix + rest[: rest.index(delimiter) + len(delimiter)]
            if p not in rolled:
                rolled.append(p)
        else:
            flat.append(k)
    return flat, rolled


def byte_sorted(items):
    return sorted(items, key=lambda s: s.encode())


many, small = listed["many"], listed["small"]
for version in (1, 2):
    got, prefixes, pages = walk("many", version)
    assert got == byte_sorted(many) and not prefixes, (version, len(got))
    assert pages == (len(many) + 999) // 1000, pages
    for prefix in ("", "dir03/"):
        got, prefixes, _ = walk("many", version, delimiter="/", prefix=prefix)
        flat, rolled = grouped(many, prefix, "/")
        assert got == flat and prefixes == rolled, (version, prefix, got[:5], prefixes[:5])
    # Every page size from 1 to 7 returns every key and prefix exactly once.
    for size in range(1, 8):
        got, prefixes, _ = walk("small", version, page_size=size)
        assert got == byte_sorted(small) and not prefixes, (version, size, got)
        got, prefixes, _ = walk("small", version, page_size=size, delimiter="/")
        flat, rolled = grouped(small, "", "/")
        assert got == flat and prefixes == rolled, (version, size, got, prefixes)

print("ok")
