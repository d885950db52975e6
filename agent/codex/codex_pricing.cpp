/*
 * Supplies model prices as a table of exact names and a fallback that matches on parts of a name,
 * handed out together as one static object.
 */
#include "agent/codex/codex_pricing.h"

#include <optional>
#include <string_view>
#include <utility>

namespace vantle::codex {
namespace {

constexpr std::pair<std::string_view, core::ModelPricing> kPrices[] = {
    {"openai-gpt-5", {5, 10, 0}},
    {"openai-gpt-5-codex", {5, 10, 0}},
    {"openai-gpt-5-mini", {0.25, 2, 0}},
    {"openai-gpt-5-nano", {0.05, 0.4, 0}},
};

std::optional<core::ModelPricing> family(std::string_view m) {
  // "openai-gpt-5" fails this test, so names with that prefix get a price from kPrices only.
  if (!m.starts_with("gpt-") && m != "codex") return std::nullopt;
  // Tested before "-mini", so a name containing both gets this price.
  if (m.find("-nano") != std::string_view::npos) return core::ModelPricing{0.05, 0.4, 0};
  if (m.find("-mini") == std::string_view::npos) return core::ModelPricing{5, 10, 0};
  return core::ModelPricing{0.25, 2, 0};
}

}  // namespace

const core::ModelPrices& codexPrices() {
  static const core::ModelPrices prices{.exact = kPrices, .family = family, .window = nullptr};
  return prices;
}

}  // namespace vantle::codex
