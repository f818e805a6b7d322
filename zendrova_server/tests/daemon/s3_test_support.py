"""What the client scripts that drive a running zendrovad share: how they fail, the boto3
client they drive, and signed requests they send themselves.

The scripts are started by path, so Python finds this module beside them.
"""

import sys
import urllib.parse

import boto3
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

REGION = "us-east-1"


def fail(msg):
    """Ends the script with a non-zero status and `msg` on standard error."""
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def client(endpoint, access, secret, one_attempt=False, read_timeout=60):
    """A path-style S3 client of the node. A call that fails is tried once more, unless
    `one_attempt`: then every failure reaches the caller as it was answered. An answer
    slower than `read_timeout` seconds fails the call."""
    # botocore's legacy `max_attempts` counts the retries after the first call, the
    # standard mode's `total_max_attempts` every call.
    retries = {"total_max_attempts": 1, "mode": "standard"} if one_attempt else {"max_attempts": 1}
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access,
                        aws_secret_access_key=secret, region_name=REGION,
                        config=Config(s3={"addressing_style": "path"}, retries=retries,
                                      read_timeout=read_timeout))


def error_of(call):
    """What `call` was answered when it failed, as (HTTP status, error code); None when it
    succeeded."""
    try:
        call()
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return None


def signed_headers(method, url, access, secret, body=None, headers=None):
    """The headers of a request signed with Signature Version 4 (the payload hash of `body`
    included), without Host: the client sending it adds that."""
    req = AWSRequest(method=method, url=url, data=body, headers=headers or {})
    S3SigV4Auth(Credentials(access, secret), "s3", REGION).add_auth(req)
    return dict(req.headers)


def signed_head(method, url, access, secret, body=b""):
    """The HTTP/1.1 head of a signed request that announces `body`'s length, as bytes to
    send on a socket of one's own."""
    headers = signed_headers(method, url, access, secret, body,
                             {"Content-Length": str(len(body))})
    parts = urllib.parse.urlsplit(url)
    target = parts.path + ("?" + parts.query if parts.query else "")
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, parts.netloc)
    for k, v in headers.items():
        head += k + ": " + v + "\r\n"
    return (head + "\r\n").encode()


def ensure_bucket(s3, bucket):
    """Makes `bucket` unless it is there already."""
    try:
        s3.create_bucket(Bucket=bucket)
    except (s3.exceptions.BucketAlreadyOwnedByYou, s3.exceptions.BucketAlreadyExists):
        pass
