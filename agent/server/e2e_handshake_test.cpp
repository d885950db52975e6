// The handshake endpoint's table: methods, the switch, bodies and keys.
#include "agent/server/e2e_handshake.h"

#include <gtest/gtest.h>

#include "agent/platform/cipher.h"
#include "agent/platform/encoding.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

// Calls the handler directly, without a router. The handler does not read the target, so the
// method, the body and the session alone decide the reply.
ResponseRecorder post(gateway::E2ESession* session, std::string body, std::string method = "POST") {
  Request r;
  r.setMethod(method);
  (void)r.setTarget("/v2/e2e/handshake");
  r.setBody(std::move(body));
  ResponseRecorder w;
  handleE2EHandshake(session, r, w);
  return w;
}

// The refused requests come first and share one session, so that Ready() can show none of them
// left a key behind; the good key is posted last.
TEST(E2EHandshake, AnswersByMethodSwitchAndBody) {
  auto session = gateway::E2ESession::NewE2ESession().value();
  const std::string phone = base64URLEncode(X25519KeyPair::generate()->publicKey());
  // The decoded key is needed to build one that is a byte short.
  const std::string raw = base64URLDecode(phone).value();
  struct Case {
    bool on;
    std::string method, body;
    int status;
    std::string reply;
  };
  // The two GET rows show that the method is checked before the session, the next two that a null
  // session answers before the body is looked at. The last three keys are non-empty strings and so
  // get past the 400; they fail in DeriveKey, for padding, for the standard alphabet and for a
  // length of 31.
  const std::vector<Case> cases = {
      {false, "GET", "", 405, "Method not allowed\n"},
      {true, "GET", "", 405, "Method not allowed\n"},
      {false, "POST", "", 200, R"({"status":"disabled"})" "\n"},
      {false, "POST", "{broken", 200, R"({"status":"disabled"})" "\n"},
      {true, "POST", "", 400, "bad request\n"},
      {true, "POST", "[]", 400, "bad request\n"},
      {true, "POST", R"({"publicKey":""})", 400, "bad request\n"},
      {true, "POST", R"({"publicKey":5})", 400, "bad request\n"},
      {true, "POST", R"({"publicKey":")" + phone + R"(="})", 500, "handshake failed\n"},
      {true, "POST", R"({"publicKey":")" + base64Encode(std::string(32, '\xfb')) + R"("})", 500, "handshake failed\n"},
      {true, "POST", R"({"publicKey":")" + base64URLEncode(raw.substr(0, 31)) + R"("})", 500, "handshake failed\n"},
  };
  // Must exist before the first post, since both log checks below read what it gathered.
  testing::LogCapture log;
  for (const auto& c : cases) {
    auto w = post(c.on ? session.get() : nullptr, c.body, c.method);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.body;
    EXPECT_EQ(w.body, c.reply) << c.method << " " << c.body;
  }
  EXPECT_FALSE(session->Ready());
  EXPECT_TRUE(log.contains("[e2e] handshake failed: parse peer public key: public key must be 32 bytes, got 31"));

  auto ok = post(session.get(), R"({"publicKey":")" + phone + R"("})");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json");
  // The key pairs are generated anew in each run, so the expected fingerprint has to come from the
  // session.
  EXPECT_EQ(ok.body, R"({"fingerprint":")" + session->Fingerprint() + R"(","status":"ok"})" "\n");
  EXPECT_TRUE(log.contains("[e2e] handshake complete - fingerprint: " + session->Fingerprint()));
}

}  // namespace
}  // namespace vantle::server
