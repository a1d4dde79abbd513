#!/usr/bin/env bash
# Builds bench/rpc/grpc_echo into OUT_DIR from echo.proto with Debian's gRPC
# packages (libgrpc++-dev, protobuf-compiler-grpc). Benchmark-only.
#   bench/rpc/grpc_build.sh OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: grpc_build.sh OUT_DIR}
mkdir -p "$out"
command -v grpc_cpp_plugin >/dev/null || { echo "grpc_cpp_plugin missing (protobuf-compiler-grpc)"; exit 1; }
pkg-config --exists grpc++ || { echo "grpc++ missing (libgrpc++-dev)"; exit 1; }
protoc -I "$here" --cpp_out="$out" --grpc_out="$out" \
  --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" "$here/echo.proto"
g++ -std=c++17 -O2 -DNDEBUG -I "$out" -o "$out/grpc_echo" "$here/grpc_echo.cc" \
  "$out/echo.pb.cc" "$out/echo.grpc.pb.cc" $(pkg-config --cflags --libs grpc++ protobuf) -lpthread
