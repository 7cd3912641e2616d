// hardenXray against parsing and re-serialising the same input with
// nlohmann/json alone, on a typical service configuration and on one that
// carries a large "routing" member the rewrite drops.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "harden.h"

namespace {

const char* typicalConfig = R"({
  "log": {"loglevel": "warning"},
  "dns": {"servers": ["1.1.1.1", "8.8.8.8"]},
  "outbounds": [
    {
      "tag": "vless-reality",
      "protocol": "vless",
      "settings": {
        "vnext": [{
          "address": "fi1.example.net",
          "port": 443,
          "users": [{"id": "0b1d4c3e-9f52-4f8a-a7c1-2d6e5b8f9a10", "encryption": "none",
                     "flow": "xtls-rprx-vision", "level": 0}]
        }]
      },
      "streamSettings": {
        "network": "tcp",
        "security": "reality",
        "realitySettings": {
          "serverName": "www.microsoft.com",
          "fingerprint": "chrome",
          "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
          "shortId": "6ba85179e30d4fc2",
          "spiderX": "/"
        }
      }
    },
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ]
})";

// The typical configuration plus a routing member of some 2000 rules.
std::string largeRoutingConfig() {
  std::string rules;
  for (int i = 0; i < 2000; ++i) {
    if (i) rules += ",";
    rules += R"({"type":"field","outboundTag":"block","domain":["domain:ads)" + std::to_string(i) +
             R"(.example","full:tracker)" + std::to_string(i) + R"(.example.net"],"ip":["10.)" +
             std::to_string(i % 256) + R"(.0.0/16"],"port":")" + std::to_string(1000 + i) + "\"}";
  }
  std::string config = typicalConfig;
  // The literal must end in its closing brace with nothing after it, since only the last character
  // is dropped to reopen the object.
  config.pop_back();  // the closing brace
  // The tail closes the rules array, the routing object and the reopened document, in that order.
  return config + R"(,"routing":{"domainStrategy":"AsIs","rules":[)" + rules + "]}}";
}

// Both texts are built once, on the first call, and the references stay valid until exit. Any
// value other than 0 selects the large one.
const std::string& input(int which) {
  static const std::string typical = typicalConfig;
  static const std::string large = largeRoutingConfig();
  return which == 0 ? typical : large;
}

void BM_Harden(benchmark::State& state) {
  // Fetched before the loop, so building the input is not timed.
  const std::string& raw = input(static_cast<int>(state.range(0)));
  std::string err;
  for (auto _ : state) {
    std::string out = hardenXray(raw, "foreign", true, err);
    benchmark::DoNotOptimize(out);
  }
  // An error marks the run as failed, which keeps it out of the reporter's map and so out of the
  // ratio table.
  if (!err.empty()) state.SkipWithError(err.c_str());
  // Counts input bytes, not output, so both benchmarks report throughput on the same basis.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  state.SetLabel(state.range(0) == 0 ? "typical" : "large routing");
}

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& raw = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The baseline does no rewriting: it builds the whole tree and writes it back indented by two.
    std::string out = Json::parse(raw).dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  state.SetLabel(state.range(0) == 0 ? "typical" : "large routing");
}

// The argument reaches the function as state.range(0) and ends the run's name, as in
// "BM_Harden/0"; main looks results up by that name.
BENCHMARK(BM_Harden)->Arg(0)->Arg(1);
BENCHMARK(BM_NlohmannParseDump)->Arg(0)->Arg(1);

// Prints as usual, and keeps each run's CPU time per iteration for the ratios
// (CPU rather than wall time: the machine is shared).
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> nanoseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        // The reported time is in the run's own unit: 2.5 µs becomes 2.5 * 1e9 / 1e6 = 2500 ns.
        nanoseconds[run.benchmark_name()] =
            run.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\ninput           input bytes   hardenXray ns   parse+dump ns   ratio (CPU time)\n");
  for (int which : {0, 1}) {
    // Rebuilds the name suffix, "/0" or "/1"; the terminator is needed because it is appended as a
    // C string.
    const char arg[] = {'/', static_cast<char>('0' + which), '\0'};
    auto harden = reporter.nanoseconds.find(std::string("BM_Harden") + arg);
    auto plain = reporter.nanoseconds.find(std::string("BM_NlohmannParseDump") + arg);
    // A run that was filtered out on the command line or failed has no entry, so its row is left
    // out.
    if (harden == reporter.nanoseconds.end() || plain == reporter.nanoseconds.end()) continue;
    // A ratio above 1 means hardenXray took longer: 3000 ns against 2000 ns prints 1.50.
    std::printf("%-15s %11zu %15.0f %15.0f %7.2f\n", which == 0 ? "typical" : "large routing",
                input(which).size(), harden->second, plain->second, harden->second / plain->second);
  }
  return 0;
}
