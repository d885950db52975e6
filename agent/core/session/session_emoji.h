// session_emoji.h: the fixed emoji table that gives every session its emoji.
//
// A session's emoji is chosen once, at creation, from its ID and stored in its metadata.
//
//   std::string_view e = sessionEmojiFor(id);   // "abc" gives entry 49, "🐑"
#pragma once

#include <array>
#include <string_view>

namespace vantle::core {

// kSessionEmojiCount: the number of entries of sessionEmojis.
inline constexpr size_t kSessionEmojiCount = 197;

// sessionEmojis: the table, entry 0 to 196. Every entry is one code point except the three
// that carry the variation selector U+FE0F (158, 171 and 183).
extern const std::array<std::string_view, kSessionEmojiCount> sessionEmojis;

// sessionEmojiFor: sessionEmojis[djb2(id) mod 197].
std::string_view sessionEmojiFor(std::string_view id);

}  // namespace vantle::core
