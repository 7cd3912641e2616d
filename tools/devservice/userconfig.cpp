/*
 * Derives a fault name from an account's email and builds the JSON configuration for that account.
 * A name from either list counts as a fault, but the two kinds travel differently: one from
 * serviceFaults is for the caller to act out, while one from coreFaults is passed back into
 * userConfig, which writes it into the outbound's user entry. The functions keep no state, so the
 * same account and fault give the same configuration.
 */
#include "userconfig.h"

#include <array>

namespace {

// Faults that devcore plays (see tools/devcore/main.cpp) and that devservice
// plays on /api/config.
constexpr std::array coreFaults = {"nolisten", "exitfast", "notun",      "slow",    "sameexit",
                                   "deaf",     "dies",     "diesalways", "nodevice"};
constexpr std::array serviceFaults = {"badconfig", "emptyconfig", "nullconfig"};

// N is deduced, so one function serves both lists despite their different lengths. The comparison
// is exact and case-sensitive.
template <size_t N>
bool listed(const std::array<const char*, N>& names, const std::string& s) {
  for (const char* n : names) {
    if (s == n) return true;
  }
  return false;
}

// devcore reads a fault from the first user's email, a member that both of
// the client's rewrites keep.
Json proxyOutbound(const Account& account, const std::string& coreFault) {
  Json user = {{"id", account.uuid},
               {"flow", "xtls-rprx-vision"},
               {"encryption", "none"},
               {"level", 0},
               {"email", coreFault.empty() ? account.email : "devcoreFault:" + coreFault}};
  Json reality = {{"serverName", "www.microsoft.com"},
                  {"publicKey", "CvXlQC0eLjHwX0B5qZQSHTTFffSfHX9rBuvZoWUK7As"},
                  {"shortId", "9aadc97b14a48377"},
                  {"fingerprint", "firefox"},
                  {"spiderX", "/"}};
  return {{"tag", "vless-reality"},
          {"protocol", "vless"},
          {"settings",
           {{"vnext", Json::array({{{"address", "hel1.nodes.korvo.test"},
                                    {"port", 443},
                                    {"users", Json::array({user})}}})}}},
          {"streamSettings",
           {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", reality}}}};
}

}  // namespace

// Cuts at "@" first, then at "+": "slow+2@x" becomes "slow+2", then "slow". Where a character is
// absent, find gives npos and substr keeps the whole text. An ordinary name is in neither list and
// gives an empty string.
std::string faultForEmail(const std::string& email) {
  std::string local = email.substr(0, email.find('@'));
  local = local.substr(0, local.find('+'));
  return listed(coreFaults, local) || listed(serviceFaults, local) ? local : "";
}

bool isServiceFault(const std::string& fault) {
  return listed(serviceFaults, fault);
}

Json userConfig(const Account& account, const std::string& coreFault) {
  Json proxy = proxyOutbound(account, coreFault);
  Json inbounds = Json::array(
      {{{"tag", "socks"},
        {"listen", "127.0.0.1"},
        {"port", 10808},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", {{"enabled", true}, {"destOverride", Json::array({"http", "tls"})}}}},
       {{"tag", "http"}, {"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"}}});
  // The outboundTag values must match tags in the outbounds list below.
  Json routing = {
      {"domainStrategy", "AsIs"},
      {"rules",
       Json::array(
           {{{"type", "field"}, {"ip", Json::array({"geoip:private"})}, {"outboundTag", "direct"}},
            {{"type", "field"},
             {"protocol", Json::array({"bittorrent"})},
             {"outboundTag", "block"}}})}};
  // Xray sends traffic that no rule matches to the first outbound, so proxy has to stay ahead of
  // direct and block.
  return {{"log", {{"loglevel", "warning"}, {"access", "none"}}},
          {"dns", {{"servers", Json::array({"1.1.1.1", "8.8.8.8"})}}},
          {"routing", routing},
          {"inbounds", inbounds},
          {"outbounds", Json::array({proxy,
                                     {{"tag", "direct"}, {"protocol", "freedom"}},
                                     {{"tag", "block"}, {"protocol", "blackhole"}}})}};
}
