#include "agent/core/config/pricing.h"

#include <map>
#include <string>

#include "agent/core/turn/cli_error.h"

namespace vantle::core {
namespace {

const std::map<std::string, ModelPricing, std::less<>>& modelPrices() {
  static const std::map<std::string, ModelPricing, std::less<>> table{
      {"claude-fable-5-1", {10, 50, 0.25}},
      {"claude-mythos-5-1", {10, 50, 0.25}},
      {"claude-fable-5", {10, 50, 0}},
      {"claude-mythos-5", {10, 50, 0}},
      {"claude-opus-5", {5, 25, 0}},
      {"claude-opus-4-8", {5, 25, 0}},
      {"claude-opus-4-7", {5, 25, 0}},
      {"claude-opus-4-6", {5, 25, 0}},
      {"claude-opus-4-5", {5, 25, 0}},
      {"claude-sonnet-5", {2, 10, 0}},
      {"claude-sonnet-4-6", {3, 15, 0}},
      {"claude-sonnet-4-5", {3, 15, 0}},
      {"claude-haiku-4-5", {1, 5, 0}},
      {"openai-gpt-5", {5, 10, 0}},
      {"openai-gpt-5-codex", {5, 10, 0}},
      {"openai-gpt-5-mini", {0.25, 2, 0}},
      {"openai-gpt-5-nano", {0.05, 0.4, 0}},
  };
  return table;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

ModelPricing pricingFor(std::string_view model) {
  const auto& table = modelPrices();
  if (auto it = table.find(model); it != table.end()) return it->second;

  const std::string m = lowerUnicode(model);
  if (contains(m, "fable-5-1") || contains(m, "mythos-5-1")) return {10, 50, 0.25};
  if (contains(m, "fable") || contains(m, "mythos")) return {10, 50, 0};
  if (contains(m, "opus")) return {5, 25, 0};
  if (contains(m, "haiku")) return {1, 5, 0};
  if (contains(m, "sonnet-5")) return {2, 10, 0};
  if (contains(m, "sonnet")) return {3, 15, 0};
  if (m.starts_with("gpt-") || m == "codex") {
    if (contains(m, "-nano")) return {0.05, 0.4, 0};
    if (!contains(m, "-mini")) return {5, 10, 0};
    return {0.25, 2, 0};
  }
  return kDefaultPricing;
}

double modelCostUSD(std::string_view model, int64_t input, int64_t output, int64_t cacheRead,
                    int64_t cacheWrite) {
  const ModelPricing p = pricingFor(model);
  const double readPrice = p.cacheRead > 0 ? p.cacheRead : 0.1 * p.input;
  return (p.input * static_cast<double>(input) + 1.25 * p.input * static_cast<double>(cacheWrite) +
          readPrice * static_cast<double>(cacheRead) + p.output * static_cast<double>(output)) /
         1000000;
}

int64_t ctxWindowTokens(std::string_view model) {
  const std::string m = lowerUnicode(model);
  if (contains(m, "[1m]")) return 1000000;
  if (contains(m, "haiku")) return 200000;
  if (contains(m, "fable") || contains(m, "mythos")) return 1000000;
  if (contains(m, "opus-4-5") || contains(m, "sonnet-4-5")) return 200000;
  if (contains(m, "opus") || contains(m, "sonnet")) return 1000000;
  return 200000;
}

}  // namespace vantle::core
