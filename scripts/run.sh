#!/usr/bin/env bash
# `make run`: a single-node zendrovad on this machine. Writes ./run/zendrovad.toml on the
# first run (six data directories under ./run/data/ in one erasure set of parity 2, S3 on
# 127.0.0.1:9000, a fresh random access key and secret key), then runs the daemon in the
# foreground; Ctrl-C stops it. Expects the Release build made by `make run`.
set -euo pipefail

cd "$(dirname "$0")/.."
daemon=build/release/zendrova_server/zendrovad
config=run/zendrovad.toml
endpoint=http://127.0.0.1:9000

# Random text of `len` characters drawn from `alphabet`, from the kernel's random source.
# (tr ends on SIGPIPE once head has enough, which pipefail would count as a failure.)
random_text() {
    local alphabet=$1 len=$2
    (
        set +o pipefail
        LC_ALL=C tr -dc "$alphabet" </dev/urandom | head -c "$len"
    )
}

umask 077
mkdir -p run/data
for i in 0 1 2 3 4 5; do mkdir -p "run/data/disk$i"; done

if [ ! -f "$config" ]; then
    access_key="ZV$(random_text 'A-Z0-9' 18)"
    secret_key="$(random_text 'A-Za-z0-9' 40)"
    data_dirs=""
    for i in 0 1 2 3 4 5; do
        data_dirs+="${data_dirs:+, }\"$PWD/run/data/disk$i\""
    done
    cat >"$config" <<TOML
# Written by \`make run\`: one node, six data directories in one erasure set (4 data + 2
# parity), S3 on $endpoint. Delete this file to get new credentials.
self_id = 1
data_dirs = [$data_dirs]
s3_addr = "127.0.0.1:9000"
rpc_addr = "127.0.0.1:9100"
set_drive_count = 6
default_parity_count = 2
region = "us-east-1"
credentials = [{ access_key = "$access_key", secret_key = "$secret_key" }]
nodes = [{ id = 1, rpc_addr = "127.0.0.1:9100", disk_count = 6 }]
TOML
    chmod 600 "$config"
    cat <<MSG
Wrote $config with new credentials (kept only in that file):
  access key: $access_key
  secret key: $secret_key
Try, in another terminal:
  AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret_key aws --endpoint-url $endpoint --region us-east-1 s3 mb s3://demo
MSG
else
    echo "Using $config (its credentials are in the file); S3 on $endpoint"
fi

echo "Starting zendrovad; Ctrl-C stops it."
exec "$daemon" --config "$config"
