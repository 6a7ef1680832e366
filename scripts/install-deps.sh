#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Skips apt entirely when everything is already present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make python3 curl
  # The linker of the builds (much faster than GNU ld for the many test executables).
  lld
  libsqlite3-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libcurl4-openssl-dev libyaml-dev libre2-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libcpp-httplib-dev wrk
  # The CA bundle the GitHub client trusts (and the write benchmark loads).
  ca-certificates
  # The dashboard's browser test: headless Chromium through WebDriver.
  chromium chromium-driver
  # The fuzz targets: clang 16 (the first that builds std::expected with
  # libstdc++ 12) and its runtime with libFuzzer and the sanitizers.
  clang-16 libclang-rt-16-dev
  # `make format`, and the format check of `make test`.
  clang-format
  # `make tidy`: clang-tidy 19 (version 14 cannot parse libstdc++ 12's
  # <expected>).
  clang-tidy-19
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

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
