// codex_provider.cpp: calls on the shared app server for the resumable-threads listing.
#include <boost/json.hpp>

#include "agent/codex/codex_backend.h"
#include "agent/core/config/config.h"

namespace vantle::codex {

namespace json = boost::json;

namespace {

// Forwards a call to the app server connection that the backend shares, so the listing needs no
// process of its own. The config argument is ignored.
class BackendCodexProvider : public core::CodexProvider {
 public:
  explicit BackendCodexProvider(std::shared_ptr<CodexBackend> backend) : backend_(std::move(backend)) {}

  Result<json::value> codexCall(const core::Config&, std::string_view method, const json::value& params,
                                std::chrono::milliseconds timeout) const override {
    auto c = backend_->client();
    // The message is kept, but the code becomes kBackendUnavailable, so callers can tell a missing
    // connection from an error of the call itself.
    if (!c) return fail(c.error().message(), std::string(core::kBackendUnavailable));
    return c->rpc->Call(method, params, timeout);
  }

 private:
  // Shared ownership keeps the backend alive as long as this provider.
  std::shared_ptr<CodexBackend> backend_;
};

}  // namespace

std::shared_ptr<const core::CodexProvider> codexProvider(std::shared_ptr<CodexBackend> backend) {
  return std::make_shared<const BackendCodexProvider>(std::move(backend));
}

}  // namespace vantle::codex
