#!/usr/bin/env bash
# Installs the peers of the HTTP benchmark (bench/http): the nginx server it is measured
# against and the wrk and h2load load generators. Not part of `make test`; the benchmark
# skips with a note when they are missing.
set -euo pipefail

packages=(nginx wrk nghttp2-client)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
