#include "harden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "golden.h"
#include "guard.h"
#include "settings.h"

namespace {

// Pins the two settings the rewrite reads to the development values, whatever
// the build profile, and restores the build's own afterwards.
struct NodeSettings {
  BuildSettings saved = settings();
  NodeSettings() {
    BuildSettings s = saved;
    s.nodeAddress = "127.0.0.2";
    s.serviceDomain = "127.0.0.1";
    overrideSettingsForTests(s);
  }
  ~NodeSettings() { overrideSettingsForTests(saved); }
};

// The rewritten config.json, read back for member-by-member checks.
Json harden(const std::string& raw, const std::string& mode = "proxy", bool tun = false) {
  std::string err;
  std::string out = hardenXray(raw, mode, tun, err);
  EXPECT_EQ(err, "") << raw;
  return out.empty() ? Json() : Json::parse(out);
}

// A service configuration whose only outbound is the given one.
std::string withOutbound(const std::string& outbound) {
  return R"({"outbounds":[)" + outbound + "]}";
}

Json firstOutbound(const std::string& outbound) {
  return harden(withOutbound(outbound))["outbounds"][0];
}

const Json chromeReality = {{"fingerprint", "chrome"}, {"spiderX", "/"}};

}  // namespace

TEST(HardenGolden, ThreeModesWithAndWithoutTun) {
  NodeSettings node;
  const std::string raw = readGolden("service_config.json");
  ASSERT_FALSE(raw.empty());
  for (const std::string mode : {"proxy", "foreign", "full"}) {
    for (bool tun : {false, true}) {
      const std::string name = "config_" + mode + (tun ? "_tun" : "") + ".json";
      std::string err;
      std::string out = hardenXray(raw, mode, tun, err);
      ASSERT_EQ(err, "");
      if (std::getenv("KORVO_UPDATE_GOLDEN")) std::ofstream(goldenPath(name)) << out;
      EXPECT_EQ(out, readGolden(name)) << name;
    }
  }
}

TEST(Harden, VnextAddressPinnedAndPortKeptOrAdded) {
  NodeSettings node;
  struct Case {
    std::string server;
    Json wantPort;
  };
  const Case cases[] = {
      {R"({"address":"fi1.example.net","port":8443})", 8443},
      {R"({"address":"fi1.example.net"})", 443},
      {R"({"address":"fi1.example.net","port":null})", nullptr},
      {R"({"port":"8443"})", "8443"},
  };
  for (const auto& c : cases) {
    Json server =
        firstOutbound(R"({"settings":{"vnext":[)" + c.server +
                      R"(,{"address":"fi2.example.net","port":1}]}})")["settings"]["vnext"];
    EXPECT_EQ(server[0]["address"], "127.0.0.2") << c.server;
    EXPECT_EQ(server[0]["port"], c.wantPort) << c.server;
    EXPECT_EQ(server[1], Json({{"address", "fi2.example.net"}, {"port", 1}})) << c.server;
  }
}

TEST(Harden, PinVnextSkipsOutboundsWithoutTheServerList) {
  NodeSettings node;
  const char* untouched[] = {
      R"({"protocol":"vless"})",
      R"({"settings":"x"})",
      R"({"settings":{}})",
      R"({"settings":{"vnext":{}}})",
      R"({"settings":{"vnext":[]}})",
      R"({"settings":{"vnext":["fi1.example.net"]}})",
      R"({"settings":{"vnext":[null,{"address":"fi2"}]}})",
      R"({"protocol":"trojan","settings":{"servers":[{"address":"fi1.example.net"}]}})",
      R"([1])",
      R"(null)",
  };
  for (const char* text : untouched) {
    Json outbound = Json::parse(text);
    const Json before = outbound;
    pinVnext(outbound);
    EXPECT_EQ(outbound, before) << text;
  }

  Json outbound = Json::parse(R"({"settings":{"vnext":[{"users":[{"id":"u"}]}],"x":1}})");
  pinVnext(outbound);
  EXPECT_EQ(outbound, Json::parse(R"({"settings":{"vnext":[{"address":"127.0.0.2","port":443,
                                       "users":[{"id":"u"}]}],"x":1}})"));
}

TEST(Harden, StreamSettingsForcedOntoRealityOverTcp) {
  NodeSettings node;
  struct Case {
    std::string outbound;
    Json wantStream;
  };
  const Case cases[] = {
      {R"({"protocol":"vless"})",
       {{"network", "tcp"}, {"realitySettings", chromeReality}, {"security", "reality"}}},
      {R"({"streamSettings":"ws"})",
       {{"network", "tcp"}, {"realitySettings", chromeReality}, {"security", "reality"}}},
      {R"({"streamSettings":{"network":"ws","security":"none","sockopt":{"mark":255},
           "wsSettings":{"path":"/ws","headers":{"Host":"a"}}}})",
       {{"network", "tcp"},
        {"realitySettings", chromeReality},
        {"security", "reality"},
        {"wsSettings", {{"path", "/ws"}, {"headers", {{"Host", "a"}}}}}}},
      {R"({"streamSettings":{"realitySettings":{"fingerprint":"firefox","serverName":"sni.example",
           "publicKey":"pk","shortId":"ab12"}}})",
       {{"network", "tcp"},
        {"realitySettings",
         {{"fingerprint", "chrome"},
          {"publicKey", "pk"},
          {"serverName", "sni.example"},
          {"shortId", "ab12"},
          {"spiderX", "/"}}},
        {"security", "reality"}}},
      {R"({"streamSettings":{"realitySettings":[1],"sockopt":null}})",
       {{"network", "tcp"}, {"realitySettings", chromeReality}, {"security", "reality"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstOutbound(c.outbound)["streamSettings"], c.wantStream) << c.outbound;
  }
}

TEST(Harden, OnlyTheFirstServiceOutboundSurvivesUnderTagProxy) {
  NodeSettings node;
  Json config = harden(R"({"log":{"loglevel":"debug"},"dns":{"servers":["8.8.8.8"]},
      "inbounds":[{"port":1080,"protocol":"socks"}],"routing":{"rules":[]},"policy":{},
      "outbounds":[{"tag":"vless-out","protocol":"vless","mux":{"enabled":true}},
                   {"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}]})");
  std::vector<std::string> names;
  for (const auto& [name, value] : config.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"inbounds", "log", "outbounds", "routing"}));
  EXPECT_EQ(config["log"], Json({{"loglevel", "warning"}}));
  ASSERT_EQ(config["outbounds"].size(), 2u);
  const Json& proxy = config["outbounds"][0];
  EXPECT_EQ(proxy["tag"], "proxy");
  EXPECT_EQ(proxy["protocol"], "vless");
  EXPECT_EQ(proxy["mux"], Json({{"enabled", true}}));
  EXPECT_EQ(config["outbounds"][1], Json({{"protocol", "freedom"}, {"tag", "direct"}}));
  EXPECT_EQ(config["routing"]["domainStrategy"], "IPIfNonMatch");
}

TEST(Harden, InboundsFollowTun) {
  NodeSettings node;
  const Json socks = {{"listen", "127.0.0.1"},
                      {"port", 10808},
                      {"protocol", "socks"},
                      {"settings", {{"auth", "noauth"}, {"udp", true}}},
                      {"tag", "socks-in"}};
  const Json http = {
      {"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"}, {"tag", "http-in"}};
  const std::string raw = withOutbound("{}");
  for (const std::string mode : {"proxy", "foreign", "full"}) {
    Json plain = harden(raw, mode, false)["inbounds"];
    EXPECT_EQ(plain, Json::array({socks, http})) << mode;
    Json tun = harden(raw, mode, true)["inbounds"];
    ASSERT_EQ(tun.size(), 3u) << mode;
    EXPECT_EQ(tun[0], socks);
    EXPECT_EQ(tun[1], http);
    EXPECT_EQ(tun[2]["tag"], "tun-in");
    EXPECT_EQ(tun[2]["protocol"], "tun");
    EXPECT_EQ(tun[2]["settings"]["name"], guardTunDevice);
    EXPECT_FALSE(tun[2].contains("listen") || tun[2].contains("port"));
  }
}

// In the TUN form every outbound's sockets carry the guard's mark, whatever
// socket options the service asked for; without TUN no outbound has any.
TEST(Harden, TunFormMarksEveryOutbound) {
  NodeSettings node;
  const Json marked = {{"mark", guardMark}};
  struct Case {
    std::string outbound;
    bool tun;
    Json wantProxySockopt;  // null: absent
    Json wantDirect;
  };
  const Json plainDirect = {{"protocol", "freedom"}, {"tag", "direct"}};
  const Json markedDirect = {
      {"protocol", "freedom"}, {"streamSettings", {{"sockopt", marked}}}, {"tag", "direct"}};
  const Case cases[] = {
      {"{}", false, nullptr, plainDirect},
      {"{}", true, marked, markedDirect},
      {R"({"streamSettings":{"sockopt":{"mark":255,"interface":"eth0","dialerProxy":"x"}}})", true,
       marked, markedDirect},
      {R"({"streamSettings":{"sockopt":{"mark":255}}})", false, nullptr, plainDirect},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"proxy", "foreign", "full"}) {
      Json config = harden(withOutbound(c.outbound), mode, c.tun);
      const Json& stream = config["outbounds"][0]["streamSettings"];
      SCOPED_TRACE(c.outbound + " " + mode + (c.tun ? " tun" : ""));
      if (c.wantProxySockopt.is_null())
        EXPECT_FALSE(stream.contains("sockopt"));
      else
        EXPECT_EQ(stream["sockopt"], c.wantProxySockopt);
      EXPECT_EQ(config["outbounds"][1], c.wantDirect);
    }
  }
}

TEST(Harden, RulesFollowTheModeByteForByte) {
  NodeSettings node;
  const Json privateRule = {
      {"ip", {"geoip:private"}}, {"outboundTag", "direct"}, {"type", "field"}};
  const Json ruRule = {{"ip", {"geoip:ru"}}, {"outboundTag", "direct"}, {"type", "field"}};
  const Json domainRule = {
      {"domain",
       {"geosite:category-gov-ru", "domain:ru", "domain:su", "domain:xn--p1ai", "full:127.0.0.1"}},
      {"outboundTag", "direct"},
      {"type", "field"}};
  struct Case {
    std::string mode;
    Json wantRules;
  };
  const Case cases[] = {
      {"proxy", Json::array({privateRule})},
      {"full", Json::array({privateRule})},
      {"foreign", Json::array({privateRule, ruRule, domainRule})},
      {"Foreign", Json::array({privateRule})},
      {"foreign ", Json::array({privateRule})},
      {"", Json::array({privateRule})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harden(withOutbound("{}"), c.mode)["routing"]["rules"], c.wantRules) << c.mode;
  }
}

TEST(Harden, ServiceDomainComesFromTheSettings) {
  NodeSettings node;
  BuildSettings s = settings();
  s.serviceDomain = "vpn.example.test";
  overrideSettingsForTests(s);
  Json rules = harden(withOutbound("{}"), "foreign")["routing"]["rules"];
  EXPECT_EQ(rules[2]["domain"].back(), "full:vpn.example.test");
}

TEST(Harden, BadInputGivesAnErrorAndNoBytes) {
  NodeSettings node;
  const std::string reader = "<reader>";  // any error of the JSON reader
  const std::pair<std::string, std::string> cases[] = {
      {"null", "нет outbound"},
      {" null ", "нет outbound"},
      {"{}", "нет outbound"},
      {R"({"outbounds":[]})", "нет outbound"},
      {R"({"outbounds":"x"})", "нет outbound"},
      {R"({"outbounds":{"0":{}}})", "нет outbound"},
      {R"({"outbounds":null})", "нет outbound"},
      {R"({"Outbounds":[{}]})", "нет outbound"},
      {R"({"outbounds":["x"]})", "плохой outbound"},
      {R"({"outbounds":[null]})", "плохой outbound"},
      {R"({"outbounds":[1,{}]})", "плохой outbound"},
      {R"({"outbounds":[[{}]]})", "плохой outbound"},
      {R"({"outbounds":[{}],"outbounds":"x"})", "нет outbound"},  // the last member wins
      {R"({"routing":{"outbounds":[{}]}})", "нет outbound"},
      {"[1]", reader},
      {"[]", reader},
      {R"("x")", reader},
      {"1", reader},
      {"true", reader},
      {"", reader},
      {"{", reader},
      {"nul", reader},
      {"{} {}", reader},
      {R"({"outbounds":[{}]} x)", reader},
      {R"({"outbounds":[{"n":1e400}]})", reader},
      {R"({'outbounds':[]})", reader},
      {R"({"routing":[1,],"outbounds":[{}]})", reader},  // dropped members are read too
  };
  for (const auto& [raw, want] : cases) {
    std::string err;
    EXPECT_EQ(hardenXray(raw, "proxy", false, err), "") << raw;
    if (want == reader) {
      EXPECT_TRUE(err.starts_with("[json.exception.")) << raw << " -> " << err;
    } else {
      EXPECT_EQ(err, want) << raw;
    }
  }
  std::string err;
  // Nothing reads a dropped member, so a number beyond a double there is fine.
  EXPECT_NE(hardenXray(R"({"outbounds":[{},{"n":1e400}],"dns":{"n":-1e400}})", "proxy", false, err),
            "");
  EXPECT_EQ(err, "");
  hardenXray("[1]", "proxy", false, err);
  EXPECT_EQ(err, "[json.exception.type_error.302] type must be object, but is array");
}

TEST(Harden, FileShapeAndSameBytesEveryTime) {
  NodeSettings node;
  const std::string raw = readGolden("service_config.json");
  std::string err;
  std::string first = hardenXray(raw, "foreign", true, err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(first.starts_with("{\n  \"inbounds\": [\n"));
  EXPECT_TRUE(first.ends_with("\n}"));
  EXPECT_EQ(hardenXray(raw, "foreign", true, err), first);
  // An earlier call with TUN does not leak into a later one without it.
  EXPECT_EQ(hardenXray(raw, "foreign", false, err), readGolden("config_foreign.json"));
}

TEST(Harden, EmptyContainersAndEscapesInServiceMembers) {
  NodeSettings node;
  std::string err;
  std::string out = hardenXray(
      withOutbound(R"({"e":{},"a":[],"s":"<b>&\u2028\n","k\u003c":[{}],"ru":"Хельсинки"})"),
      "proxy", false, err);
  ASSERT_EQ(err, "");
  const char* want[] = {
      "      \"a\": [],\n",
      "      \"e\": {},\n",
      "      \"k\\u003c\": [\n        {}\n      ],\n",
      "      \"ru\": \"Хельсинки\",\n",
      "      \"s\": \"\\u003cb\\u003e\\u0026\\u2028\\n\",\n",
  };
  for (const char* line : want) EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(Harden, DeepNestingIsRefusedBeyondTenThousandLevels) {
  NodeSettings node;
  auto nested = [](size_t depth, char open) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"d\":" : "[";
    text += "1";
    text.append(depth, open == '{' ? '}' : ']');
    return text;
  };
  std::string err;
  for (char open : {'[', '{'}) {
    // The top-level object is the first level; a dropped member still counts.
    hardenXray(R"({"outbounds":[{}],"dns":)" + nested(9999, open) + "}", "proxy", false, err);
    EXPECT_EQ(err, "") << open;
    hardenXray(R"({"outbounds":[{}],"dns":)" + nested(10000, open) + "}", "proxy", false, err);
    EXPECT_TRUE(err.starts_with("[json.exception.parse_error")) << err;
    // Far deeper and never closed: refused at the limit, not read to the end.
    hardenXray(std::string(1000000, open), "proxy", false, err);
    EXPECT_TRUE(err.starts_with("[json.exception.parse_error")) << err;
  }
  // Deep inside the outbound, so the writer follows every level.
  std::string out =
      hardenXray(withOutbound("{\"x\":" + nested(1000, '[') + "}"), "proxy", false, err);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("\n" + std::string(2 * 1003, ' ') + "1\n"), std::string::npos);
}

TEST(JsonWriter, FollowsAnyDepthWithoutRecursion) {
  const size_t depth = 100000;
  Json deep = 1;
  for (size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(encodeCompact(deep), std::string(depth, '[') + "1" + std::string(depth, ']'));
}
