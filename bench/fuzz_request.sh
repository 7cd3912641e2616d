#!/usr/bin/env bash
# libFuzzer run of the lenient request reader and the reply's member scan,
# time-bounded. Not part of CI.
#   bench/fuzz_request.sh [seconds]     (default 60)
source "$(dirname "$0")/fuzz_lib.sh"
fuzz_target request "${1:-60}" fuzz/request_fuzz.cpp client/json.cpp client/jsonscan.cpp \
  client/text.cpp
