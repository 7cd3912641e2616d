/*
 * Runs service configurations through two rewrites, hardenXray for the user and hardenXrayForRoot
 * for root, and checks the text or the error that comes back. The rewrites read the shared
 * settings when called, so each of their tests first holds a NodeSettings object that fixes the
 * values the expectations name. Some tests parse the output and compare members, while the golden
 * tests compare whole files byte for byte. A refused input is expected to give empty text and a
 * reason in err, a good one to leave err empty. The last test drives the compact JSON writer
 * alone.
 */
#include "harden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "golden.h"
#include "guard.h"
#include "settings.h"

namespace {

// Pins the two settings the rewrite reads to the development values, whatever
// the build profile, and restores the build's own afterwards.
struct NodeSettings {
  // This initializer runs before the constructor body, so the copy is taken before the override
  // below replaces the values.
  BuildSettings saved = settings();
  NodeSettings() {
    BuildSettings s = saved;
    s.nodeAddress = "127.0.0.2";
    s.serviceDomain = "127.0.0.1";
    overrideSettingsForTests(s);
  }
  // Also runs when a failed ASSERT returns early, and undoes any further override a test made, so
  // nothing carries over to the next test.
  ~NodeSettings() { overrideSettingsForTests(saved); }
};

// The rewritten config.json, read back for member-by-member checks.
Json harden(const std::string& raw, const std::string& mode = "proxy", bool tun = false) {
  std::string err;
  std::string out = hardenXray(raw, mode, tun, err);
  // An EXPECT, because googletest's fatal assertions cannot be used in a function that returns a
  // value.
  EXPECT_EQ(err, "") << raw;
  // Parsing empty text would throw. A null value instead lets the caller's comparisons fail
  // normally, beside the error recorded above.
  return out.empty() ? Json() : Json::parse(out);
}

// A service configuration whose only outbound is the given one.
std::string withOutbound(const std::string& outbound) {
  // The text is pasted in unchecked, so "{}" gives {"outbounds":[{}]} and malformed text makes the
  // whole document malformed.
  return R"({"outbounds":[)" + outbound + "]}";
}

// Index 0 is the service's outbound after the rewrite; index 1 is the direct one the rewrite adds.
// The defaults apply, mode proxy without TUN, so no socket mark is expected here. The result is a
// copy, since the parsed document is a temporary.
Json firstOutbound(const std::string& outbound) {
  return harden(withOutbound(outbound))["outbounds"][0];
}

// The REALITY members forced on whatever the service sent. An outbound without usable
// realitySettings ends up with exactly these two.
const Json chromeReality = {{"fingerprint", "chrome"}, {"spiderX", "/"}};

}  // namespace

// Covers six combinations, each with its own file: foreign with TUN is compared with
// config_foreign_tun.json, foreign without it with config_foreign.json.
TEST(HardenGolden, ThreeModesWithAndWithoutTun) {
  NodeSettings node;
  const std::string raw = readGolden("service_config.json");
  ASSERT_FALSE(raw.empty());
  for (const std::string mode : {"proxy", "foreign", "full"}) {
    for (bool tun : {false, true}) {
      const std::string name = "config_" + mode + (tun ? "_tun" : "") + ".json";
      std::string err;
      std::string out = hardenXray(raw, mode, tun, err);
      // Fatal, and ahead of the write below, so a failed rewrite cannot replace a golden file with
      // empty text.
      ASSERT_EQ(err, "");
      // Any value of the variable, even an empty one, turns the update on. The temporary stream is
      // closed at the end of the statement, so the comparison below reads back what was just
      // written.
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
  // Only an absent port gets the default 443. A port that is present stays as it came, even null
  // or the string "8443". The last case has no address, so there the pinned one is added rather
  // than replaced.
  const Case cases[] = {
      {R"({"address":"fi1.example.net","port":8443})", 8443},
      {R"({"address":"fi1.example.net"})", 443},
      {R"({"address":"fi1.example.net","port":null})", nullptr},
      {R"({"port":"8443"})", "8443"},
  };
  for (const auto& c : cases) {
    // The server under test goes first with a second one behind it, to show that pinning touches
    // index 0 and leaves the rest of the list alone.
    Json server =
        firstOutbound(R"({"settings":{"vnext":[)" + c.server +
                      R"(,{"address":"fi2.example.net","port":1}]}})")["settings"]["vnext"];
    EXPECT_EQ(server[0]["address"], "127.0.0.2") << c.server;
    EXPECT_EQ(server[0]["port"], c.wantPort) << c.server;
    EXPECT_EQ(server[1], Json({{"address", "fi2.example.net"}, {"port", 1}})) << c.server;
  }
}

// Calls pinVnext directly, because the full rewrite would also change the tag and stream settings
// and hide whether the pinning itself left the value alone.
TEST(Harden, PinVnextSkipsOutboundsWithoutTheServerList) {
  NodeSettings node;
  // Each text breaks the path to settings.vnext[0] at a different step: no settings, settings of
  // another type, no list, an empty list, a first entry that is not an object. With
  // [null,{"address":"fi2"}] the second server must not be pinned in place of the first.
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
    // pinVnext edits its argument in place, so the comparison needs a copy taken beforehand.
    const Json before = outbound;
    pinVnext(outbound);
    EXPECT_EQ(outbound, before) << text;
  }

  // The positive counterpart: a server object with neither address nor port receives both, while
  // its users and the sibling member x stay.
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
  // Missing or wrongly typed stream settings are built from nothing, and an object is merged into.
  // So wsSettings survives although network becomes tcp, and serverName, publicKey and shortId
  // survive beside the forced fingerprint, while firefox becomes chrome and sockopt is dropped.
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
  // The input carries its own log, dns, inbounds, routing and policy, so a member copied over from
  // the service would show in the checks below.
  Json config = harden(R"({"log":{"loglevel":"debug"},"dns":{"servers":["8.8.8.8"]},
      "inbounds":[{"port":1080,"protocol":"socks"}],"routing":{"rules":[]},"policy":{},
      "outbounds":[{"tag":"vless-out","protocol":"vless","mux":{"enabled":true}},
                   {"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}]})");
  std::vector<std::string> names;
  // Members come out in sorted order, so the expected list is sorted too. The missing names are
  // dns and policy.
  for (const auto& [name, value] : config.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"inbounds", "log", "outbounds", "routing"}));
  EXPECT_EQ(config["log"], Json({{"loglevel", "warning"}}));
  // Fatal because index 1 is read below. Three outbounds went in and two come out: the service's
  // first and the rewrite's own direct one.
  ASSERT_EQ(config["outbounds"].size(), 2u);
  const Json& proxy = config["outbounds"][0];
  // The service's tag "vless-out" is replaced because the rest of the configuration knows this
  // outbound as "proxy"; the protocol and mux pass through.
  EXPECT_EQ(proxy["tag"], "proxy");
  EXPECT_EQ(proxy["protocol"], "vless");
  EXPECT_EQ(proxy["mux"], Json({{"enabled", true}}));
  EXPECT_EQ(config["outbounds"][1], Json({{"protocol", "freedom"}, {"tag", "direct"}}));
  EXPECT_EQ(config["routing"]["domainStrategy"], "IPIfNonMatch");
}

// The two local listeners are the same in each mode, and TUN appends a third inbound behind them
// without changing them.
TEST(Harden, InboundsFollowTun) {
  NodeSettings node;
  const Json socks = {{"listen", "127.0.0.1"},
                      {"port", 10808},
                      {"protocol", "socks"},
                      {"settings", {{"auth", "noauth"}, {"udp", true}}},
                      {"tag", "socks-in"}};
  const Json http = {
      {"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"}, {"tag", "http-in"}};
  // An empty object is the smallest outbound the user's rewrite accepts, so the results depend on
  // the mode and TUN alone.
  const std::string raw = withOutbound("{}");
  for (const std::string mode : {"proxy", "foreign", "full"}) {
    Json plain = harden(raw, mode, false)["inbounds"];
    EXPECT_EQ(plain, Json::array({socks, http})) << mode;
    Json tun = harden(raw, mode, true)["inbounds"];
    // Fatal, since the checks below index the third entry.
    ASSERT_EQ(tun.size(), 3u) << mode;
    EXPECT_EQ(tun[0], socks);
    EXPECT_EQ(tun[1], http);
    EXPECT_EQ(tun[2]["tag"], "tun-in");
    EXPECT_EQ(tun[2]["protocol"], "tun");
    // Compared with the guard's own constant, so the device xray opens and the one the guard knows
    // cannot drift apart unnoticed.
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
  // The service's socket options are replaced, not merged: with TUN, mark 255, interface and
  // dialerProxy all give way to the guard's mark alone. Without TUN the same member is removed and
  // the direct outbound has no stream settings.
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

// Arrays are compared in order, which matters because xray takes the first routing rule that
// matches.
TEST(Harden, RulesFollowTheModeByteForByte) {
  NodeSettings node;
  const Json privateRule = {
      {"ip", {"geoip:private"}}, {"outboundTag", "direct"}, {"type", "field"}};
  const Json ruRule = {{"ip", {"geoip:ru"}}, {"outboundTag", "direct"}, {"type", "field"}};
  // The last entry is the service domain that NodeSettings pinned.
  const Json domainRule = {
      {"domain",
       {"geosite:category-gov-ru", "domain:ru", "domain:su", "domain:xn--p1ai", "full:127.0.0.1"}},
      {"outboundTag", "direct"},
      {"type", "field"}};
  struct Case {
    std::string mode;
    Json wantRules;
  };
  // The mode is matched exactly. "Foreign", "foreign " with a trailing space and the empty string
  // all fall back to the private-address rule alone, without an error.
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
  // Changes the domain on top of the pinned settings, which shows that the rewrite reads it at
  // call time. The destructor of node still restores the build's values.
  BuildSettings s = settings();
  s.serviceDomain = "vpn.example.test";
  overrideSettingsForTests(s);
  Json rules = harden(withOutbound("{}"), "foreign")["routing"]["rules"];
  // Index 2 is the domain rule, behind the private and ru rules, and the service domain is its
  // last entry.
  EXPECT_EQ(rules[2]["domain"].back(), "full:vpn.example.test");
}

TEST(Harden, BadInputGivesAnErrorAndNoBytes) {
  NodeSettings node;
  const std::string reader = "<reader>";  // any error of the JSON reader
  // A missing, empty, misspelt or wrongly typed list counts as no outbound, and so does a
  // top-level null. A first entry that is not an object is a bad outbound even when a usable one
  // follows, as in [1,{}]. Other top-level types and malformed text get the reader's own error.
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
    // Only the library's prefix is compared for these, so the wording and position in its messages
    // are free to differ.
    if (want == reader) {
      EXPECT_TRUE(err.starts_with("[json.exception.")) << raw << " -> " << err;
    } else {
      EXPECT_EQ(err, want) << raw;
    }
  }
  // The second outbound counts as dropped too, so its 1e400 passes, while the same number in the
  // first outbound is refused in the table above.
  std::string err;
  // Nothing reads a dropped member, so a number beyond a double there is fine.
  EXPECT_NE(hardenXray(R"({"outbounds":[{},{"n":1e400}],"dns":{"n":-1e400}})", "proxy", false, err),
            "");
  EXPECT_EQ(err, "");
  // One reader message is pinned in full: a top-level array is valid JSON and fails on its type,
  // not in parsing.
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
  // The text ends with the closing brace, with no newline after it.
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
  // Wraps the number 1 in depth containers: nested(2, '[') gives [[1]] and nested(2, '{') gives
  // {"d":{"d":1}}.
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
    // 9999 levels plus the top-level object make exactly 10000, the deepest text accepted.
    EXPECT_EQ(err, "") << open;
    // One level more, 10001 in all, is refused.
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
  // The 1 lies inside 1003 containers, namely the top-level object, the outbounds array, the
  // outbound and 1000 nested arrays, each adding two spaces of indentation.
  EXPECT_NE(out.find("\n" + std::string(2 * 1003, ' ') + "1\n"), std::string::npos);
}

namespace {

// Every member of root's proxy outbound is one the allowlist names; its
// sockets carry the guard's mark in the TUN form alone.
void expectOnlyAllowedMembers(Json proxy, bool tun) {
  // Checks for a subset, so an absent member passes here and it is the golden comparison that
  // notices it. The ASSERT leaves this lambda alone, and the checks after it still run.
  auto expectKeysWithin = [](const Json& obj, std::set<std::string> allowed, const char* what) {
    ASSERT_TRUE(obj.is_object()) << what;
    for (const auto& [name, value] : obj.items())
      EXPECT_TRUE(allowed.contains(name)) << what << " has " << name;
  };
  expectKeysWithin(proxy, {"protocol", "settings", "streamSettings", "tag"}, "outbound");
  expectKeysWithin(proxy["settings"], {"vnext"}, "settings");
  // Exactly one server: further ones in the service's list must not reach root's configuration.
  ASSERT_EQ(proxy["settings"]["vnext"].size(), 1u);
  Json& server = proxy["settings"]["vnext"][0];
  expectKeysWithin(server, {"address", "port", "users"}, "server");
  EXPECT_EQ(server["address"], "127.0.0.2");
  for (const Json& user : server["users"])
    expectKeysWithin(user, {"email", "encryption", "flow", "id", "level"}, "user");
  Json& stream = proxy["streamSettings"];
  // The list allows sockopt for the TUN form; the branch below decides whether it has to be there.
  expectKeysWithin(stream, {"network", "realitySettings", "security", "sockopt"}, "stream");
  EXPECT_EQ(stream["network"], "tcp");
  EXPECT_EQ(stream["security"], "reality");
  expectKeysWithin(stream["realitySettings"],
                   {"fingerprint", "publicKey", "serverName", "shortId", "spiderX"}, "reality");
  if (tun) {
    EXPECT_EQ(stream["sockopt"], Json({{"mark", guardMark}}));
  } else {
    EXPECT_FALSE(stream.contains("sockopt"));
  }
}

// A first outbound with every member that names a file, a log, another
// server or a proxy, around a good VLESS + REALITY client.
const std::string everyDroppedMember = R"({"outbounds":[
  {"protocol":"vless","tag":"out","sendThrough":"192.0.2.9","devcoreFault":"slow",
   "proxySettings":{"tag":"relay","transportLayer":true},"mux":{"enabled":true,"concurrency":8},
   "redirect":"127.0.0.1:22","domainStrategy":"UseIP",
   "settings":{"vnext":[{"address":"fi1.example.net","port":8443,"level":3,
                         "users":[{"id":"u1","encryption":"none","flow":"xtls-rprx-vision"}]},
                        {"address":"198.51.100.7","port":25}],
               "servers":[{"address":"198.51.100.7","port":25}],"redirect":"127.0.0.1:22"},
   "streamSettings":{"network":"tcp","security":"reality",
     "realitySettings":{"serverName":"sni.example","publicKey":"pk","shortId":"ab12",
                        "masterKeyLog":"/etc/cron.d/keys","show":true,"dest":"127.0.0.1:22"},
     "tlsSettings":{"serverName":"x","certificates":[{"certificateFile":"/etc/shadow",
                                                      "keyFile":"/etc/shadow"}]},
     "tcpSettings":{"header":{"type":"http"}},"wsSettings":{"path":"/"},
     "sockopt":{"mark":1,"interface":"eth0","dialerProxy":"relay","tcpFastOpen":true}}},
  {"protocol":"freedom","tag":"relay","settings":{"redirect":"127.0.0.1:22"}}]})";

// Users with members of other names and values of other types.
const std::string usersWithExtraMembers = R"({"outbounds":[{"protocol":"vless",
  "settings":{"vnext":[{"address":"fi1.example.net","users":[
    {"id":"u1","encryption":"none","flow":"xtls-rprx-vision","level":1,
     "email":"devcoreFault:slow","alterId":64,"security":"auto","file":{"path":"/etc/shadow"}},
    {"id":7,"encryption":{},"flow":["x"],"level":"0","email":null},
    {"id":"u3","level":-1},{"id":"u4","level":1.5},{"id":"u5","level":4294967296},
    "u6",null,[{"id":"u7"}],{}]}]},
  "streamSettings":{"realitySettings":{"serverName":7,"publicKey":["pk"],"shortId":null,
                                       "fingerprint":"firefox","spiderX":"/etc/"}}}]})";

}  // namespace

TEST(HardenForRoot, ServiceConfigurationsToRootsConfig) {
  NodeSettings node;
  const std::string service = readGolden("service_config.json");
  ASSERT_FALSE(service.empty());
  // Supplies the accepted protocol, so a case built with it is refused for its settings alone.
  auto vless = [](const std::string& settings) {
    return withOutbound(R"({"protocol":"vless","settings":)" + settings + "}");
  };
  struct Case {
    std::string raw;
    std::string mode;
    bool tun;
    std::string golden;  // "" when refused
    std::string err;
  };
  const std::string bad = "плохой outbound";
  // Root's rewrite refuses what the user's passes through. The first outbound must have exactly
  // the protocol "vless", and a usable one behind it does not help. Its first server must be an
  // object, and a port, if present, a whole number: 0, 65536, 443.5, null and "8443" are all
  // refused.
  const Case cases[] = {
      {service, "full", true, "root_reality_full_tun.json", ""},
      {service, "foreign", false, "root_reality_foreign.json", ""},
      {everyDroppedMember, "full", true, "root_dropped_tun.json", ""},
      {usersWithExtraMembers, "proxy", false, "root_users.json", ""},
      {R"({"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:22"}},
           {"protocol":"vless","settings":{"vnext":[{"address":"x"}]}}]})",
       "full", true, "", bad},
      {withOutbound(R"({"protocol":"trojan","settings":{"servers":[{"address":"x"}]}})"), "full",
       true, "", bad},
      {withOutbound(R"({"settings":{"vnext":[{"address":"x"}]}})"), "full", true, "", bad},
      {withOutbound(R"({"protocol":"VLESS","settings":{"vnext":[{"address":"x"}]}})"), "full", true,
       "", bad},
      {withOutbound(R"({"protocol":["vless"],"settings":{"vnext":[{"address":"x"}]}})"), "full",
       true, "", bad},
      {withOutbound(R"({"protocol":"vless"})"), "full", true, "", bad},
      {withOutbound(R"({"protocol":"vless","settings":"vnext"})"), "full", true, "", bad},
      {vless("{}"), "full", true, "", bad},
      {vless(R"({"vnext":null})"), "full", true, "", bad},
      {vless(R"({"vnext":{"address":"x","port":443}})"), "full", true, "", bad},
      {vless(R"({"vnext":[]})"), "full", true, "", bad},
      {vless(R"({"vnext":["fi1.example.net"]})"), "full", true, "", bad},
      {vless(R"({"vnext":[null,{"address":"x"}]})"), "full", true, "", bad},
      {vless(R"({"vnext":[{"port":"8443"}]})"), "full", true, "", bad},
      {vless(R"({"vnext":[{"port":null}]})"), "full", true, "", bad},
      {vless(R"({"vnext":[{"port":0}]})"), "full", true, "", bad},
      {vless(R"({"vnext":[{"port":65536}]})"), "full", true, "", bad},
      {vless(R"({"vnext":[{"port":443.5}]})"), "full", true, "", bad},
      {R"({"outbounds":["vless"]})", "full", true, "", bad},
      {R"({"outbounds":[]})", "full", true, "", "нет outbound"},
      {"[1]", "full", true, "",
       "[json.exception.type_error.302] type must be object, but is array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden.empty() ? c.raw : c.golden);
    // Starts out non-empty, so a successful call has to clear an error left by an earlier one.
    std::string err = "earlier";
    std::string out = hardenXrayForRoot(c.raw, c.mode, c.tun, err);
    EXPECT_EQ(err, c.err);
    if (c.golden.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    if (std::getenv("KORVO_UPDATE_GOLDEN")) std::ofstream(goldenPath(c.golden)) << out;
    EXPECT_EQ(out, readGolden(c.golden));
    // Independent of the golden files, so regenerating them cannot let a member outside the
    // allowlist slip in.
    expectOnlyAllowedMembers(Json::parse(out)["outbounds"][0], c.tun);
  }
}

TEST(HardenForRoot, NoDroppedMemberReachesRootsConfig) {
  NodeSettings node;
  std::string err;
  // Searching the whole text finds a dropped value wherever it might have been moved. Some entries
  // need their value as well: routing has a domainStrategy of its own and users may have a level.
  // The mark is sought with what follows it, since a bare "mark": 1 would also match a longer
  // number starting with 1.
  const std::string out = hardenXrayForRoot(everyDroppedMember, "full", true, err);
  ASSERT_EQ(err, "");
  for (const char* text : {"/etc/",
                           "127.0.0.1:22",
                           "198.51.100.7",
                           "192.0.2.9",
                           "fi1.example.net",
                           "relay",
                           "\"masterKeyLog\"",
                           "\"certificates\"",
                           "\"tlsSettings\"",
                           "\"servers\"",
                           "\"redirect\"",
                           "\"sendThrough\"",
                           "\"proxySettings\"",
                           "\"tcpSettings\"",
                           "\"wsSettings\"",
                           "\"mux\"",
                           "\"dialerProxy\"",
                           "\"interface\"",
                           "\"show\"",
                           "\"dest\"",
                           "\"devcoreFault\"",
                           "\"domainStrategy\": \"UseIP\"",
                           "\"level\": 3",
                           "\"mark\": 1,",
                           "\"mark\": 1\n"})
    EXPECT_EQ(out.find(text), std::string::npos) << text;
  // The user's own rewrite keeps the service's outbound as it came.
  std::string user = hardenXray(everyDroppedMember, "full", true, err);
  // Also shows that the input really holds these texts, so the searches above do not succeed
  // merely for want of them.
  EXPECT_NE(user.find("\"masterKeyLog\""), std::string::npos);
  EXPECT_NE(user.find("/etc/shadow"), std::string::npos);
}

// Everything but the proxy outbound is the user's rewrite's, whatever the mode.
TEST(HardenForRoot, SharesTheFixedPartsWithTheUsersRewrite) {
  NodeSettings node;
  const std::string raw = readGolden("service_config.json");
  for (const std::string mode : {"proxy", "foreign", "full"}) {
    for (bool tun : {false, true}) {
      SCOPED_TRACE(mode + (tun ? " tun" : ""));
      std::string err;
      Json root = Json::parse(hardenXrayForRoot(raw, mode, tun, err));
      ASSERT_EQ(err, "");
      Json user = harden(raw, mode, tun);
      EXPECT_EQ(root["outbounds"][0]["tag"], "proxy");
      // Without TUN neither side has the member, and indexing gives null on both, so the
      // comparison holds in both forms.
      EXPECT_EQ(root["outbounds"][0]["streamSettings"]["sockopt"],
                user["outbounds"][0]["streamSettings"]["sockopt"]);
      // The same fixed REALITY members; the service's "show" is the user's alone.
      Json userReality = user["outbounds"][0]["streamSettings"]["realitySettings"];
      userReality.erase("show");
      EXPECT_EQ(root["outbounds"][0]["streamSettings"]["realitySettings"], userReality);
      // With the proxy outbound gone from each, everything left must be equal as a whole:
      // inbounds, log, routing and the direct outbound.
      root["outbounds"].erase(0);
      user["outbounds"].erase(0);
      EXPECT_EQ(root, user);
    }
  }
}

TEST(JsonWriter, FollowsAnyDepthWithoutRecursion) {
  // Ten times deeper than the reader accepts, so the value is built by hand instead of parsed.
  const size_t depth = 100000;
  Json deep = 1;
  for (size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    // Wraps from the inside out. Moving keeps each step cheap, where a copy would duplicate the
    // whole nest at every level.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(encodeCompact(deep), std::string(depth, '[') + "1" + std::string(depth, ']'));
}
