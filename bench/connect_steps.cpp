// Where a connect's time goes: the steps of the connect pipeline, called one by
// one in the pipeline's order on the real platform, each timed, over several
// cycles (a disconnect between them, not timed). Prints the median of each step
// and of their sum, and, with administrator rights, the whole TUN form of
// "full" with and without the leak guard around its core, cycles of the two
// taking turns. bench/connect.sh runs it in its namespaces beside the client.
// With --paced, after the first connect, one whole connect per line read from
// stdin, its time printed as a line.
// Usage: connect_steps TOKEN [cycles | --paced]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "appdir.h"
#include "core.h"
#include "filewrite.h"
#include "harden.h"
#include "http.h"
#include "jsonscan.h"
#include "link_steps.h"
#include "mode.h"
#include "provision.h"
#include "proxy.h"
#include "route.h"
#include "settings.h"
#include "text.h"
#include "tunnel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Steps {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> ms;
  Clock::time_point last = Clock::now();

  void start() { last = Clock::now(); }
  // Ends the step called name at this moment.
  void mark(const std::string& name) {
    auto now = Clock::now();
    if (!ms.count(name)) order.push_back(name);
    ms[name].push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What a connect left running, for the teardown between cycles.
struct Up {
  std::optional<platform::Process> core;
  Pin pin;
};

void tearDown(Up& up, ProxySwitch& proxy) {
  tearDownConnection({up.core, up.pin, false}, proxy);
  up = {};
}

// The route mode route.txt names, as the client reads it.
std::string loadMode() {
  std::string text;
  if (!readStateFile(joinPath(appDir(), "route.txt"), text)) return "proxy";
  std::string m(trimSpace(text));
  return isRouteMode(m) ? m : "proxy";
}

// What a connect builds: the route mode, the TUN form or not, and whether the
// leak guard stands before the TUN form's core starts and again once it runs.
struct Form {
  std::string mode;
  bool tun = false;
  bool guard = false;
};

// One connect, step by step; false (with a message) on a failure.
bool connectOnce(const Form& form, ProxySwitch& proxy, const std::string& token, Steps& steps,
                 Up& up) {
  steps.start();
  HttpResponse res;
  std::string err = httpGet(settings().serviceBaseURL + "/api/config",
                            {.headers = {{"Authorization", "Bearer " + token}}}, res);
  // The reply read as the client reads it: the exact bytes of "xray".
  std::string xray;
  if (!err.empty() || res.status != 200 ||
      findRawMember(res.body, "xray", xray) == JsonTop::Invalid || xray.empty()) {
    std::fprintf(stderr, "service call: %s %d %s\n", err.c_str(), res.status, res.body.c_str());
    return false;
  }
  steps.mark("service call");
  RouteProbe probe = physicalRoute();
  steps.mark("route probe");
  std::string config = hardenXray(xray, form.mode, form.tun, err);
  steps.mark("rewrite");
  std::string beforeIP = fetchIP("", err);
  steps.mark("public-address probe");
  std::string dir = appDir();
  std::string cfgPath = joinPath(dir, "config.json");
  if (err = writeFile(cfgPath, config, 0600); !err.empty()) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return false;
  }
  std::string bin = ensureXray(dir, err);
  if (!err.empty()) {
    std::fprintf(stderr, "provisioning: %s\n", err.c_str());
    return false;
  }
  steps.mark("config write, provisioning check");
  tearDown(up, proxy);
  steps.mark("teardown");
  killStrayXray();
  steps.mark("stray cores ended (none running)");
  if (!probe.gateway.empty()) {
    up.pin = {settings().nodeAddress, probe.gateway};
    pinNodeRoute(up.pin.node, up.pin.gateway);
  }
  steps.mark("route pin");
  CoreSource source{xray, form.mode, form.tun};
  Connection conn{dir, bin, cfgPath, config, beforeIP, source};
  if (form.guard) err = platform::raiseGuard(guardFor(conn));
  if (err.empty()) up.core = launchCore(conn, source, {}, err);
  if (err.empty() && form.guard) err = platform::raiseGuard(guardFor(conn));
  steps.mark(form.guard ? "guard, core start and port poll" : "core start and port poll");
  if (!err.empty()) {
    std::fprintf(stderr, "core: %s\n", err.c_str());
    return false;
  }
  if (!form.tun) err = proxy.set(true);
  steps.mark("proxy switch");
  if (err.empty()) err = verifyTunnel(beforeIP);
  steps.mark("tunnel check");
  if (!err.empty()) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    return false;
  }
  return true;
}

// The wait for stray cores when one runs: a core started on the data
// folder's configuration, listening, then ended by killStrayXray.
double strayWait(int cycles) {
  std::string dir = appDir(), err;
  std::vector<double> waits;
  for (int i = 0; i < cycles; i++) {
    auto stray = platform::startProcess(
        {joinPath(dir, coreExeName), "run", "-c", joinPath(dir, "config.json")}, dir, "", err);
    if (!stray || !waitPort("127.0.0.1:10808", std::chrono::seconds(5))) {
      std::fprintf(stderr, "stray core: %s\n", err.c_str());
      return -1;
    }
    auto begin = Clock::now();
    killStrayXray();
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  return median(waits);
}

// Connects of each form in turn, cycles times, their steps timed in steps
// (one per form); the whole connect's median per form, or nothing after a
// failure.
std::vector<double> wholeConnects(const std::vector<Form>& forms, int cycles, ProxySwitch& proxy,
                                  const std::string& token, std::vector<Steps>& steps) {
  std::vector<std::vector<double>> totals(forms.size());
  steps.assign(forms.size(), {});
  Up up;
  for (int i = 0; i < cycles; i++) {
    for (size_t f = 0; f < forms.size(); f++) {
      auto begin = Clock::now();
      if (!connectOnce(forms[f], proxy, token, steps[f], up)) return {};
      totals[f].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      tearDown(up, proxy);
    }
  }
  std::vector<double> medians;
  for (auto& t : totals) medians.push_back(median(t));
  return medians;
}

// One whole connect in the mode route.txt names per line read from stdin, its
// time printed as a line, so that a caller can take turns with the client's
// own connects beside the same window.
int paced(ProxySwitch& proxy, const std::string& token) {
  std::vector<Steps> steps;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto whole = wholeConnects({{loadMode()}}, 1, proxy, token, steps);
    if (whole.empty()) return 1;
    std::printf("%.2f\n", whole[0]);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: connect_steps TOKEN [cycles | --paced]\n");
    return 2;
  }
  std::string token = argv[1];
  bool pacedRun = argc > 2 && std::string(argv[2]) == "--paced";
  int cycles = argc > 2 && !pacedRun ? std::atoi(argv[2]) : 10;
  ProxySwitch proxy;
  std::vector<Steps> steps;
  // The first downloads and unpacks the core once.
  if (wholeConnects({{loadMode()}}, 1, proxy, token, steps).empty()) return 1;
  if (pacedRun) return paced(proxy, token);
  auto whole = wholeConnects({{loadMode()}}, cycles, proxy, token, steps);
  if (whole.empty()) return 1;
  std::printf("steps of a connect in proxy mode, median of %d cycles:\n", cycles);
  for (const auto& name : steps[0].order) {
    std::printf("  %-34s %7.1f ms\n", name.c_str(), median(steps[0].ms[name]));
  }
  std::printf("  %-34s %7.1f ms\n", "whole connect (steps in a row)", whole[0]);
  std::printf("stray cores ended (one running, listening): %.1f ms, median of %d\n",
              strayWait(cycles), cycles);
  if (!platform::hasAdmin()) return 0;
  whole = wholeConnects({{"full", true, true}, {"full", true, false}}, cycles, proxy, token, steps);
  if (whole.empty()) return 1;
  std::printf(
      "whole connect in full (TUN form), median of %d: with the leak guard %.1f ms, without "
      "%.1f ms; the guard adds %.1f ms\n",
      cycles, whole[0], whole[1], whole[0] - whole[1]);
  return 0;
}
