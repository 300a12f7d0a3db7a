#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need that this machine lacks.
set -euo pipefail
needed=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# The Python package: Debian's interpreter and libraries, pybind11 for its extension.
python_packages=(python3 python3-dev python3-numpy python3-pandas python3-scipy python3-sklearn
  python3-pytest pybind11-dev python3-pybind11 python3-venv python3-pip python3-setuptools
  python3-matplotlib python3-jinja2)
# The report's browser test: headless Chromium, driven over its DevTools websocket.
browser_packages=(chromium python3-websocket fonts-dejavu-core)
for package in cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev time \
  "${python_packages[@]}" "${browser_packages[@]}"; do
  have "$package" || needed+=("$package")
done
if [ ${#needed[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${needed[@]}"
fi
