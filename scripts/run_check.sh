#!/usr/bin/env bash
# Checks `make run` the way a new user meets it: a fresh clone of this checkout, `make run`
# in the foreground, then a PUT and a GET with the credentials it printed, through the aws
# command line. Needs 127.0.0.1:9000 and :9100 free. Stops the daemon by its pid and
# removes the clone. Exits non-zero on the first failure.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /var/tmp/zv-run-check-XXXXXX)"
pid=""
cleanup() {
    # make, its shell and the daemon share the process group started below.
    if [ -n "$pid" ]; then kill -- "-$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

git clone -q "$src" "$work/repo"
cd "$work/repo"
setsid make run >"$work/run.log" 2>&1 &
pid=$!

# The daemon prints its credentials before it starts; wait until S3 answers.
for _ in $(seq 1 1800); do
    if grep -q "cluster bootstrap complete" "$work/run.log" 2>/dev/null; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then cat "$work/run.log"; echo "make run ended early"; exit 1; fi
    sleep 1
done
access_key="$(sed -n 's/^  access key: //p' "$work/run.log")"
secret_key="$(sed -n 's/^  secret key: //p' "$work/run.log")"
[ -n "$access_key" ] && [ -n "$secret_key" ] || { cat "$work/run.log"; echo "no credentials printed"; exit 1; }

export AWS_ACCESS_KEY_ID="$access_key" AWS_SECRET_ACCESS_KEY="$secret_key"
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
s3="aws --endpoint-url http://127.0.0.1:9000 --region us-east-1 s3"
echo "hello from make run" >"$work/hello.txt"
$s3 mb s3://run-check
$s3 cp "$work/hello.txt" s3://run-check/hello.txt
$s3 cp s3://run-check/hello.txt "$work/back.txt"
cmp "$work/hello.txt" "$work/back.txt"
echo "make run serves S3: ok"
