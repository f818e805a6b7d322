#!/bin/sh
# A tree of 20 files, one of them empty, synced up and back through the AWS CLI (each
# upload announced with "Expect: 100-continue"), compared, then removed with one
# DeleteObjects. Prints the seconds the upload took and "ok" when every check passed.
# Usage: awscli_sync.sh ENDPOINT REGION ACCESS_KEY SECRET_KEY WORKDIR
set -eu
endpoint=$1
export AWS_DEFAULT_REGION=$2 AWS_ACCESS_KEY_ID=$3 AWS_SECRET_ACCESS_KEY=$4
work=$5
export AWS_CONFIG_FILE=$work/aws-config HOME=$work
printf '[default]\ns3 =\n    addressing_style = path\n' >"$AWS_CONFIG_FILE"
aws() { /usr/bin/aws --endpoint-url "$endpoint" "$@"; }

mkdir -p "$work/tree/sub"
i=0
while [ $i -lt 19 ]; do
    head -c $((i * 997 + 1)) /dev/urandom >"$work/tree/sub/f$i.bin"
    i=$((i + 1))
done
: >"$work/tree/empty"
aws s3 mb s3://sync-bucket >/dev/null
start=$(date +%s.%N)
aws s3 sync "$work/tree" s3://sync-bucket/tree >/dev/null
end=$(date +%s.%N)
echo "upload seconds: $(awk "BEGIN { print $end - $start }")"
aws s3 sync s3://sync-bucket/tree "$work/back" >/dev/null
diff -r "$work/tree" "$work/back" || { echo "the tree came back different"; exit 1; }
[ -f "$work/back/empty" ] && [ ! -s "$work/back/empty" ] || { echo "empty file lost"; exit 1; }

keys=$(aws s3api list-objects-v2 --bucket sync-bucket --query 'Contents[].Key' --output text)
n=$(echo "$keys" | wc -w)
[ "$n" -eq 20 ] || { echo "expected 20 objects, found $n"; exit 1; }
objects=$(for k in $keys; do printf '{Key=%s},' "$k"; done)
aws s3api delete-objects --bucket sync-bucket --delete "Objects=[${objects%,}],Quiet=true" >/dev/null
left=$(aws s3api list-objects-v2 --bucket sync-bucket --query 'length(Contents || `[]`)' --output text)
[ "$left" = "0" ] || { echo "$left objects left after delete-objects"; exit 1; }
echo ok
