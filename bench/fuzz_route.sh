#!/usr/bin/env bash
# libFuzzer run of the default-route probe's parser, time-bounded. Not part of CI.
#   bench/fuzz_route.sh [seconds]     (default 60)
source "$(dirname "$0")/fuzz_lib.sh"
fuzz_target route_probe "${1:-60}" fuzz/route_probe_fuzz.cpp client/route.cpp client/text.cpp
