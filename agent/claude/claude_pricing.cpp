/*
 * Supplies the prices and context windows as one shared record: a table of exact names and two
 * functions for names matched by their parts. Both functions test substrings in order and return
 * at the first hit, so the order of their lines is part of the result; an unrecognised name gives
 * nullopt.
 */
#include "agent/claude/claude_pricing.h"

#include <optional>
#include <string_view>
#include <utility>

namespace vantle::claude {
namespace {

constexpr std::pair<std::string_view, core::ModelPricing> kPrices[] = {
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
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::optional<core::ModelPricing> family(std::string_view m) {
  // Has to come before the wider test: "fable-5-1" also contains "fable" and would get 0 instead
  // of 0.25 as its third value.
  if (contains(m, "fable-5-1") || contains(m, "mythos-5-1")) return core::ModelPricing{10, 50, 0.25};
  if (contains(m, "fable") || contains(m, "mythos")) return core::ModelPricing{10, 50, 0};
  if (contains(m, "opus")) return core::ModelPricing{5, 25, 0};
  if (contains(m, "haiku")) return core::ModelPricing{1, 5, 0};
  // "sonnet-5" goes before "sonnet" for the same reason; "sonnet-4-5" does not contain it and
  // falls through to 3 and 15.
  if (contains(m, "sonnet-5")) return core::ModelPricing{2, 10, 0};
  if (contains(m, "sonnet")) return core::ModelPricing{3, 15, 0};
  return std::nullopt;
}

std::optional<int64_t> window(std::string_view m) {
  // The marker outranks the model: "claude-sonnet-4-5[1m]" gives 1000000, although its name alone
  // gives 200000.
  if (contains(m, "[1m]")) return 1000000;
  if (contains(m, "haiku")) return 200000;
  if (contains(m, "fable") || contains(m, "mythos")) return 1000000;
  if (contains(m, "opus-4-5") || contains(m, "sonnet-4-5")) return 200000;
  if (contains(m, "opus") || contains(m, "sonnet")) return 1000000;
  return std::nullopt;
}

}  // namespace

const core::ModelPrices& claudePrices() {
  static const core::ModelPrices prices{.exact = kPrices, .family = family, .window = window};
  return prices;
}

}  // namespace vantle::claude
