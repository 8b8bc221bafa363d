#!/bin/sh
# The compiler and runtime of the fuzz targets (not needed by the main build or CI).
set -e
apt-get install -y --no-install-recommends clang libclang-rt-14-dev
