// How the root helper reads what it is asked: everything not exactly one of
// its requests is refused before anything happens.
#include "helper_request.h"

#include <gtest/gtest.h>

TEST(HelperRequest, ReadsEachRequestWithItsDescriptors) {
  // The same object is filled by four requests in turn, so after each one the checks look at the
  // fields that belong to its operation.
  HelperRequest r;
  ASSERT_EQ(readHelperRequest(
                R"({"id":7,"op":"start","config":"{\"outbounds\":[]}","mode":"full","tun":true})",
                startDescriptors, r),
            "");
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.op, HelperOp::Start);
  // The configuration travels as a string inside the request, so one layer of JSON escaping is
  // gone here.
  EXPECT_EQ(r.config, R"({"outbounds":[]})");
  EXPECT_EQ(r.mode, "full");
  EXPECT_TRUE(r.tun);
  ASSERT_EQ(readHelperRequest(R"({"id":8,"op":"pin","node":"127.0.0.2"})", 0, r), "");
  EXPECT_EQ(r.op, HelperOp::Pin);
  EXPECT_EQ(r.node, "127.0.0.2");
  ASSERT_EQ(readHelperRequest(R"({"id":9,"op":"guard","device":"korvotun"})", 0, r), "");
  EXPECT_EQ(r.op, HelperOp::Guard);
  EXPECT_EQ(r.device, "korvotun");
  ASSERT_EQ(readHelperRequest(R"({"id":10,"op":"unguard"})", 0, r), "");
  EXPECT_EQ(r.op, HelperOp::Unguard);
}

TEST(HelperRequest, RefusesAnythingElse) {
  // Pairs a request with the number of descriptors that came with it. The count must fit the
  // operation: one descriptor is too many for stop, three are too few for start. An unknown member
  // refuses the whole request, as does a device name with a quote in it or one of 16 characters,
  // since Linux allows 15.
  const std::pair<const char*, size_t> refused[] = {
      {"", 0},
      {"[]", 0},
      {R"({"op":"stop"})", 0},
      {R"({"id":-1,"op":"stop"})", 0},
      {R"({"id":"1","op":"stop"})", 0},
      {R"({"id":1})", 0},
      {R"({"id":1,"op":"shell"})", 0},
      {R"({"id":1,"op":"stop","path":"/etc/shadow"})", 0},
      {R"({"id":1,"op":"stop"})", 1},
      {R"({"id":1,"op":"start","config":"{}","mode":"full","tun":true})", 3},
      {R"({"id":1,"op":"start","config":"{}","mode":"full","tun":true,"core":"/x"})", 4},
      {R"({"id":1,"op":"start","config":"{","mode":"full","tun":true})", 4},
      {R"({"id":1,"op":"start","config":{},"mode":"full","tun":true})", 4},
      {R"({"id":1,"op":"start","config":"{}","mode":"all","tun":true})", 4},
      {R"({"id":1,"op":"start","config":"{}","mode":"full","tun":"yes"})", 4},
      {R"({"id":1,"op":"pin"})", 0},
      {R"({"id":1,"op":"pin","node":"10.0.0.1","gateway":"10.0.0.254"})", 0},
      {R"({"id":1,"op":"unpin","node":"example.net"})", 0},
      {R"({"id":1,"op":"guard"})", 0},
      {R"({"id":1,"op":"guard","device":7})", 0},
      {R"({"id":1,"op":"guard","device":"tun\" accept; #"})", 0},
      {R"({"id":1,"op":"guard","device":"abcdefghijklmnop"})", 0},
      {R"({"id":1,"op":"guard","device":"korvotun","mark":1})", 0},
      {R"({"id":1,"op":"guard","device":"korvotun"})", 1},
      {R"({"id":1,"op":"unguard","device":"korvotun"})", 0},
  };
  for (const auto& [body, fds] : refused) {
    HelperRequest r;
    // Any non-empty reason will do; the wording is not pinned.
    EXPECT_NE(readHelperRequest(body, fds, r), "") << body << " with " << fds;
  }
}

TEST(HelperRequest, NodeIsOneIPv4Host) {
  for (const char* good : {"1.2.3.4", "127.0.0.2", "10.0.0.1", "223.255.255.254"})
    EXPECT_TRUE(isUnicastIPv4(good)) << good;
  for (const char* bad :
       {"", "0.0.0.0", "0.1.2.3", "224.0.0.1", "255.255.255.255", "1.2.3", "1.2.3.4.5", "01.2.3.4",
        "1.2.3.256", "1.2.3.4 ", "::1", "1..3.4", "1.2.3.4/32", "1.2.3.-4"})
    EXPECT_FALSE(isUnicastIPv4(bad)) << bad;
}
