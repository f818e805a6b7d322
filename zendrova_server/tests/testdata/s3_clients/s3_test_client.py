"""What the boto3 client scripts share: the client they drive and the error a refused
call answered with."""
import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def client(endpoint, region, access, secret, **config):
    """A path-style S3 client of the test server that tries every call once; `config`
    adds settings of botocore's Config."""
    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name=region,
        aws_access_key_id=access,
        aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, **config),
    )


def error_of(call, *args, **kwargs):
    """The (code, HTTP status) of the error `call` answers; raises when it succeeds."""
    try:
        call(*args, **kwargs)
    except ClientError as e:
        return e.response["Error"]["Code"], e.response["ResponseMetadata"]["HTTPStatusCode"]
    raise AssertionError("no error from %s" % call.__name__)
