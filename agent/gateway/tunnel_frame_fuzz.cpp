// Fuzz target for the tunnel frame decoder: every input must decode or fail cleanly, and
// what decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/gateway/tunnel_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = vantle::gateway::decodeTunnelFrame(in);
  if (!f) return 0;
  if (f->id.empty() || f->id.size() > 255 || f->flags != 0) std::abort();
  auto again = vantle::gateway::encodeTunnelFrame(f->type, f->flags, f->id, f->payload);
  if (!again || *again != in) std::abort();
  if (f->type == vantle::gateway::kFrameWindow && f->payload.size() == 4) {
    (void)vantle::gateway::readCredit(f->payload);
  }
  return 0;
}
