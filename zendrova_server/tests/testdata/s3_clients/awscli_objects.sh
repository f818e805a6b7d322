#!/bin/sh
# A 50 MiB upload through the AWS CLI (multipart, 8 MiB parts), read back and removed.
# Usage: awscli_objects.sh ENDPOINT REGION ACCESS_KEY SECRET_KEY WORKDIR
# Prints "ok" when every check passed.
set -eu
endpoint=$1
export AWS_DEFAULT_REGION=$2 AWS_ACCESS_KEY_ID=$3 AWS_SECRET_ACCESS_KEY=$4
work=$5
export AWS_CONFIG_FILE=$work/aws-config HOME=$work
printf '[default]\ns3 =\n    addressing_style = path\n    multipart_threshold = 8MB\n    multipart_chunksize = 8MB\n' >"$AWS_CONFIG_FILE"
aws() { /usr/bin/aws --endpoint-url "$endpoint" "$@"; }

head -c 52428800 /dev/urandom >"$work/big.bin"
aws s3 mb s3://cli-bucket >/dev/null
aws s3 cp "$work/big.bin" s3://cli-bucket/dir/big.bin >/dev/null
etag=$(aws s3api head-object --bucket cli-bucket --key dir/big.bin --query ETag --output text)
case $etag in *-7\"|*-7) ;; *) echo "expected a 7-part ETag, got $etag"; exit 1 ;; esac
aws s3 cp s3://cli-bucket/dir/big.bin "$work/back.bin" >/dev/null
[ "$(md5sum <"$work/big.bin")" = "$(md5sum <"$work/back.bin")" ] || { echo "content differs"; exit 1; }
aws s3 rm s3://cli-bucket/dir/big.bin >/dev/null
if aws s3api head-object --bucket cli-bucket --key dir/big.bin >/dev/null 2>&1; then
    echo "object still there after rm"; exit 1
fi
aws s3 rm s3://cli-bucket/dir/big.bin >/dev/null
echo ok
