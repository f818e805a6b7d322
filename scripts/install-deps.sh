#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, and only those
# that are missing. Runs `apt-get update` at most once, and only when something is missing.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build ccache pkg-config clang clang-format libclang-rt-14-dev
    liburing-dev libssl-dev libnghttp2-dev libhwloc-dev libtomlplusplus-dev
    nlohmann-json3-dev libpugixml-dev libcli11-dev libspdlog-dev libfmt-dev
    libxxhash-dev uuid-dev libisal-dev libjemalloc-dev b3sum
    libgtest-dev libgmock-dev libbenchmark-dev libboost1.81-dev
    # Real clients that the network-facing tests drive.
    curl openssl nghttp2-client python3-boto3 python3-botocore awscli s3cmd rclone
    # A real HTTP/1.1 and HTTP/2 server that the HTTP client tests run against.
    nginx
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
