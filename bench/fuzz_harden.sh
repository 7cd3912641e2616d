#!/usr/bin/env bash
# libFuzzer run of the config rewrite, time-bounded. Not part of CI.
#   bench/fuzz_harden.sh [seconds]     (default 60)
source "$(dirname "$0")/fuzz_lib.sh"
fuzz_target harden "${1:-60}" fuzz/harden_fuzz.cpp client/harden.cpp client/json.cpp \
  client/jsonscan.cpp client/settings.cpp client/text.cpp
