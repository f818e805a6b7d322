#!/usr/bin/python3
"""Signs a table of S3 requests with botocore at a fixed clock and writes them as the
fixture zendrova_server/tests/testdata/sigv4/botocore_vectors.json.

Run with Debian's Python (python3-botocore):
    /usr/bin/python3 zendrova_server/tests/s3_auth/gen_botocore_vectors.py

Each vector holds what reaches the server: method, request target (raw path and query),
header fields in order (with the Host a client sends) and the body as base64, plus the
clock ("now", seconds since the epoch) at which it must verify.
"""

import base64
import datetime
import json
import os
import sys
from urllib.parse import urlsplit

import botocore.auth
import botocore.session
from botocore.config import Config

ACCESS_KEY = "ZVTESTACCESSKEY00001"
SECRET_KEY = "zv/test+Secret/Key0123456789abcdefghijkl"
REGION = "zv-test-1"
ENDPOINT = "http://127.0.0.1:9000"
FIXED = datetime.datetime(2026, 12, 13, 12, 0, 0)


class _FixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return FIXED

    @classmethod
    def now(cls, tz=None):
        return FIXED if tz is None else FIXED.replace(tzinfo=datetime.timezone.utc)


class _FixedDatetimeModule:
    pass


_FixedDatetimeModule.datetime = _FixedDatetime
_FixedDatetimeModule.timedelta = datetime.timedelta
_FixedDatetimeModule.timezone = datetime.timezone


botocore.auth.datetime = _FixedDatetimeModule
try:
    import botocore.crt.auth

    botocore.crt.auth.datetime = _FixedDatetimeModule
    HAS_CRT = True
except ImportError:
    HAS_CRT = False

# The signer implementations to sign with: botocore's own, and the CRT one that botocore
# prefers when awscrt is installed. Each vector is signed by every one available.
SIGNERS = {"python": {"s3v4": botocore.auth.S3SigV4Auth,
                      "s3v4-query": botocore.auth.S3SigV4QueryAuth}}
if HAS_CRT:
    SIGNERS["crt"] = {"s3v4": botocore.crt.auth.CrtS3SigV4Auth,
                      "s3v4-query": botocore.crt.auth.CrtS3SigV4QueryAuth}


class _Captured(Exception):
    def __init__(self, request):
        self.request = request


def _capture(request, **kwargs):
    raise _Captured(request)


def make_client():
    session = botocore.session.get_session()
    client = session.create_client(
        "s3",
        region_name=REGION,
        endpoint_url=ENDPOINT,
        aws_access_key_id=ACCESS_KEY,
        aws_secret_access_key=SECRET_KEY,
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                      retries={"max_attempts": 0}),
    )
    client.meta.events.register("before-send.s3", _capture)
    return client


def target_of(url):
    parts = urlsplit(url)
    return parts.path + ("?" + parts.query if parts.query else ""), parts.netloc


def header_vector(client, name, operation, **params):
    try:
        getattr(client, operation)(**params)
    except _Captured as c:
        req = c.request
    else:
        sys.exit(f"{name}: request was not captured")
    target, host = target_of(req.url)
    headers = [] if "host" in req.headers else [["host", host]]
    for k, v in req.headers.items():
        # Unsigned per-call noise (random ids, versions) would make every run differ.
        if k.lower() in ("amz-sdk-invocation-id", "user-agent"):
            continue
        headers.append([k, v.decode() if isinstance(v, bytes) else v])
    body = req.body or b""
    if hasattr(body, "read"):
        body = body.read()
    if isinstance(body, str):
        body = body.encode()
    return {"name": name, "path": "header", "method": req.method, "target": target,
            "headers": headers, "body_base64": base64.b64encode(body).decode()}


def presigned_vector(client, name, operation, method, params, expires, extra_headers=()):
    url = client.generate_presigned_url(operation, Params=params, ExpiresIn=expires)
    target, host = target_of(url)
    return {"name": name, "path": "presigned", "method": method, "target": target,
            "headers": [["host", host], *[list(h) for h in extra_headers]],
            "body_base64": "", "expires": expires}


def table(c):
    odd_key = "dir/a b+c~!$&'()*,;=:@\u00e9\u4e2d.txt"
    vectors = [
        header_vector(c, "get plain", "get_object", Bucket="bucket", Key="photos/cat.jpg"),
        header_vector(c, "get odd key", "get_object", Bucket="bucket", Key=odd_key),
        header_vector(c, "get with version and response overrides", "get_object",
                      Bucket="bucket", Key="k", VersionId="3f8a1c2e-0000-4000-8000-00000000abcd",
                      ResponseContentDisposition='attachment; filename="a b.txt"',
                      ResponseContentType="text/plain; charset=utf-8"),
        header_vector(c, "list v2 with query", "list_objects_v2", Bucket="bucket",
                      Prefix="a/b c/", Delimiter="/", MaxKeys=7, StartAfter="a/b c/\u00fc"),
        header_vector(c, "put with body and metadata", "put_object", Bucket="bucket",
                      Key="docs/report 2026.txt", Body=b"hello, world\n",
                      ContentType="text/plain", Metadata={"note": "  two   spaces  here "}),
        header_vector(c, "put empty body", "put_object", Bucket="bucket", Key="empty",
                      Body=b""),
        header_vector(c, "upload part", "upload_part", Bucket="bucket", Key="big/object",
                      UploadId="upload-1~x", PartNumber=3, Body=b"x" * 1000),
        header_vector(c, "delete odd key", "delete_object", Bucket="bucket",
                      Key="trash/%percent & amp"),
        header_vector(c, "delete bucket", "delete_bucket", Bucket="bucket"),
        header_vector(c, "list buckets", "list_buckets"),
        presigned_vector(c, "presigned get", "get_object", "GET",
                         {"Bucket": "bucket", "Key": "shared/file.bin"}, 3600),
        presigned_vector(c, "presigned get odd key", "get_object", "GET",
                         {"Bucket": "bucket", "Key": odd_key}, 604800),
        presigned_vector(c, "presigned get with override", "get_object", "GET",
                         {"Bucket": "bucket", "Key": "k",
                          "ResponseContentDisposition": "inline; x=1"}, 60),
        presigned_vector(c, "presigned put", "put_object", "PUT",
                         {"Bucket": "bucket", "Key": "uploads/new file.txt"}, 900),
    ]
    return vectors


def main():
    vectors = []
    for signer, classes in SIGNERS.items():
        botocore.auth.AUTH_TYPE_MAPS.update(classes)
        for v in table(make_client()):
            v["name"] += f" [{signer}]"
            vectors.append(v)
    out = {
        "generator": "gen_botocore_vectors.py (botocore signer)",
        "access_key": ACCESS_KEY,
        "secret_key": SECRET_KEY,
        "region": REGION,
        "now": int(FIXED.replace(tzinfo=datetime.timezone.utc).timestamp()),
        "vectors": vectors,
    }
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "testdata", "sigv4", "botocore_vectors.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1, ensure_ascii=True)
        f.write("\n")
    print(f"wrote {len(vectors)} vectors to {os.path.normpath(path)}")


if __name__ == "__main__":
    main()
