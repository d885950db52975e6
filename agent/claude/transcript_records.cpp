/*
 * Decodes one JSON line into a CliEntry with simdjson's on-demand parser. readEntry walks the
 * top-level fields in the order of the line and passes nested objects to a reader of their own,
 * down to the blocks of a tool result. On-demand values are consumed as the walk moves forward, so
 * a value is read when its field is met. A WrongJSONType fails the line, except inside a block
 * array, which is then dropped alone. The text readers give views into the line or the parser's
 * buffer, so use or copy them before either is reused.
 */
#include "agent/claude/transcript_records.h"

#include "agent/platform/simd_fields.h"

namespace vantle::claude {

namespace od = simdjson::ondemand;
using sv = std::string_view;

namespace {

// --- Typed readers: agent/platform/simd_fields.h. ---

// readRaw: the value's JSON text as the line holds it.
sv readRaw(od::value v) {
  switch (v.type()) {
    case od::json_type::object: {
      od::object o = v.get_object();
      return o.raw_json();
    }
    case od::json_type::array: {
      od::array a = v.get_array();
      return a.raw_json();
    }
    default: {
      // A scalar's raw token runs up to the next token and can include the blanks between them:
      // for `7 }` it is "7 " and is trimmed to "7".
      sv t = v.raw_json_token();
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                            t.back() == '\r')) {
        t.remove_suffix(1);
      }
      return t;
    }
  }
}

// readOriginKind: the kind of an origin object; "human" counts as none.
sv readOriginKind(od::value v) {
  if (isJSONNull(v)) return {};
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  sv kind;
  od::object obj = v.get_object();
  // The walk does not stop at the first match, so of duplicate keys the last one counts.
  for (od::field field : obj) {
    if (field.key() == "kind") kind = readJSONString(field.value());
  }
  return kind == "human" ? sv{} : kind;
}

// readOutlineData: an image's base64 text where only whether it is empty counts (an
// outline): as the line holds it, unless an escape in it has to be decoded to be checked.
sv readOutlineData(od::value v) {
  if (v.type() != od::json_type::string) return readJSONString(v);
  // The raw token still has its quotes and perhaps blanks after them, so the closing quote is
  // searched from the end. For `"AB" ` it stands at index 3, and substr(1, 2) gives AB.
  sv raw = v.raw_json_token();
  auto close = raw.rfind('"');
  if (raw.size() < 2 || close == 0 || raw.find('\\') != sv::npos) return readJSONString(v);
  return raw.substr(1, close - 1);
}

std::optional<CliImageSource> readSource(od::value v, bool outline) {
  // Null means no source, while an empty object gives a source with empty fields, which
  // projectImageBlock then turns down.
  if (isJSONNull(v)) return std::nullopt;
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  CliImageSource s;
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    if (key == "type") s.type = readJSONString(field.value());
    else if (key == "media_type") s.mediaType = readJSONString(field.value());
    else if (key == "data") {
      s.data = outline ? readOutlineData(field.value()) : readJSONString(field.value());
    }
  }
  return s;
}

// Declared ahead because readBlock and decodeBlocks call each other.
std::vector<CliBlock> decodeBlocks(od::value v, bool nested, bool outline);

// readBlock: one element of a content array. `nested`: a block inside a tool result,
// whose own content is not looked at. `outline`: image data is not decoded when it needs
// no decoding to be checked.
CliBlock readBlock(od::value v, bool nested, bool outline) {
  CliBlock b;
  // A null element becomes a block with an empty type rather than failing the array.
  if (isJSONNull(v)) return b;
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    od::value val = field.value();
    if (key == "type") b.type = readJSONString(val);
    else if (key == "text") b.text = readJSONString(val);
    else if (key == "thinking") b.thinking = readJSONString(val);
    else if (key == "id") b.id = readJSONString(val);
    else if (key == "name") b.name = readJSONString(val);
    else if (key == "tool_use_id") b.toolUseId = readJSONString(val);
    else if (key == "is_error") b.isError = readJSONBool(val);
    else if (key == "source") b.source = readSource(val, outline);
    else if (key == "input") b.input = readRaw(val);
    else if (key == "content" && !nested) {
      // Skipped for nested blocks, which bounds the recursion at two levels: message content and
      // the content of a tool result in it.
      od::json_type t = val.type();
      if (t == od::json_type::string) {
        // The flag keeps an empty string apart from an empty array; projectToolResultContent gives
        // a text block for the first and nothing for the second.
        b.contentIsString = true;
        b.contentString = val.get_string();
      } else {
        b.contentBlocks = decodeBlocks(val, true, outline);
      }
    }
  }
  return b;
}

// decodeBlocks: an array of blocks; any other value, or an array that does not decode as
// blocks, gives none (the rest of the line still counts).
std::vector<CliBlock> decodeBlocks(od::value v, bool nested, bool outline) {
  if (v.type() != od::json_type::array) return {};
  std::vector<CliBlock> out;
  // One block of a wrong type discards the blocks before it too, so callers see the full array or
  // none of it. Malformed JSON is a simdjson_error, which is not caught here and fails the line in
  // readEntry.
  try {
    for (od::value element : v.get_array()) out.push_back(readBlock(element, nested, outline));
  } catch (const WrongJSONType&) {
    return {};
  }
  return out;
}

CliContent readContent(od::value v, bool outline) {
  CliContent c;
  if (v.type() == od::json_type::string) {
    // Says which of the two members holds the content; queuedCommandMessage branches on it.
    c.isString = true;
    c.text = v.get_string();
  } else {
    c.blocks = decodeBlocks(v, false, outline);
  }
  return c;
}

CliUsage readUsage(od::value v) {
  // Null would throw here as well, so readMessage tests for it before the call.
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  CliUsage u;
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    if (key == "input_tokens") u.in = readJSONInt(field.value());
    else if (key == "output_tokens") u.out = readJSONInt(field.value());
    else if (key == "cache_read_input_tokens") u.cacheRead = readJSONInt(field.value());
    else if (key == "cache_creation_input_tokens") u.cacheCreate = readJSONInt(field.value());
  }
  return u;
}

CliMessage readMessage(od::value v, bool outline) {
  CliMessage m;
  // A null message gives an empty CliMessage, yet readEntry has already set hasMessage by then.
  if (isJSONNull(v)) return m;
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    od::value val = field.value();
    // The role is read for its check alone and the value is dropped.
    if (key == "id") m.id = readJSONString(val);
    else if (key == "model") m.model = readJSONString(val);
    else if (key == "role") (void)readJSONString(val);
    else if (key == "stop_reason") m.stopReason = readJSONString(val);
    else if (key == "content") m.content = readContent(val, outline);
    else if (key == "usage") {
      if (!isJSONNull(val)) m.usage = readUsage(val);
    }
  }
  return m;
}

std::optional<CliCompactMeta> readCompactMeta(od::value v) {
  // None for null, so a caller can tell it from an object that lacks these fields.
  if (isJSONNull(v)) return std::nullopt;
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  CliCompactMeta c;
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    if (key == "trigger") c.trigger = readJSONString(field.value());
    else if (key == "preTokens") c.preTokens = readJSONInt(field.value());
    else if (key == "postTokens") c.postTokens = readJSONInt(field.value());
    else if (key == "durationMs") c.durationMs = readJSONInt(field.value());
  }
  return c;
}

std::optional<CliAttachment> readAttachment(od::value v, bool outline) {
  if (isJSONNull(v)) return std::nullopt;
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  CliAttachment a;
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    od::value val = field.value();
    // The prompt has the two shapes of a message's content, a string or an array of blocks, and
    // goes through the same reader. source_uuid is read but not kept.
    if (key == "type") a.type = readJSONString(val);
    else if (key == "commandMode") a.commandMode = readJSONString(val);
    else if (key == "isMeta") a.isMeta = readJSONBool(val);
    else if (key == "source_uuid") (void)readJSONString(val);
    else if (key == "origin") a.originKind = readOriginKind(val);
    else if (key == "prompt") a.prompt = readContent(val, outline);
  }
  return a;
}

}  // namespace

bool readEntry(od::parser& parser, sv line, size_t capacity, CliEntry& e, bool sidechains,
               bool outline) {
  try {
    // simdjson reads past the end of the text, so `capacity` must exceed the line's length by at
    // least SIMDJSON_PADDING; otherwise iterate reports an error and the line fails.
    od::document doc = parser.iterate(line.data(), line.size(), capacity);
    od::object obj = doc.get_object();
    // Fields the line lacks keep what `e` held before, so a fresh entry is needed for each line.
    // After false, `e` may be partly filled.
    for (od::field field : obj) {
      auto key = field.key();
      od::value val = field.value();
      if (key == "type") e.type = readJSONString(val);
      else if (key == "message") {
        // The test knows only the fields that came before the message. With type "summary" first,
        // the message is skipped and hasMessage stays false; with the message first, it is decoded
        // whatever type follows. The sidechain test depends on the order in the same way.
        bool unused = (!e.type.empty() && e.type != "user" && e.type != "assistant") ||
                      (!sidechains && e.isSidechain && !e.type.empty());
        // The value is left unread; the on-demand parser steps over it when the loop moves to the
        // next field.
        if (unused) continue;
        e.hasMessage = true;
        e.message = readMessage(val, outline);
      } else if (key == "subtype") e.subtype = readJSONString(val);
      else if (key == "uuid") e.uuid = readJSONString(val);
      else if (key == "parentUuid") (void)readJSONString(val);
      else if (key == "timestamp") e.timestamp = readJSONString(val);
      else if (key == "isSidechain") e.isSidechain = readJSONBool(val);
      else if (key == "isMeta") e.isMeta = readJSONBool(val);
      else if (key == "isCompactSummary") e.isCompactSummary = readJSONBool(val);
      else if (key == "compactMetadata") e.compactMetadata = readCompactMeta(val);
      else if (key == "origin") e.originKind = readOriginKind(val);
      else if (key == "attachment") e.attachment = readAttachment(val, outline);
      else if (key == "originalModel") e.originalModel = readJSONString(val);
      else if (key == "fallbackModel") e.fallbackModel = readJSONString(val);
      else if (key == "apiRefusalCategory") e.refusalCategory = readJSONString(val);
    }
    // Reached only when the walk got through the whole object: on-demand parsing finds errors as
    // it goes, possibly after many fields were stored.
    return true;
  } catch (const WrongJSONType&) {
    // Valid JSON with an unexpected type and malformed JSON give the same result, so the caller
    // cannot tell them apart.
    return false;
  } catch (const simdjson::simdjson_error&) {
    return false;
  }
}

}  // namespace vantle::claude
