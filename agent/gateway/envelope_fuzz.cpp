// Fuzz target for the envelope opener of end-to-end request bodies: every input must open
// or fail cleanly. The agent and the phone use the fixed keys of RFC 7748 so that the seed
// envelope (sealed for that pairing) opens and mutations explore near-valid ones.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/gateway/e2e_session.h"
#include "agent/platform/encoding.h"

namespace {

vantle::gateway::E2ESession& session() {
  static auto* s = [] {
    using namespace vantle;
    auto agent = X25519KeyPair::fromPrivate(
        hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value());
    auto* e = new gateway::E2ESession(std::move(agent.value()));
    auto phone = X25519KeyPair::fromPrivate(
        hexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").value());
    if (!e->DeriveKey(base64URLEncode(phone->publicKey()))) std::abort();
    return e;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto& s = session();
  auto plain = vantle::gateway::e2eDecryptBody(s, in);
  if (!plain) return 0;
  // What opens must seal and open again to the same bytes.
  auto sealed = s.Encrypt(*plain);
  if (!sealed) std::abort();
  auto again = vantle::gateway::e2eDecryptBody(s, vantle::gateway::envelopeJson(*sealed));
  if (!again || *again != *plain) std::abort();
  return 0;
}
