#include "agent/claude/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "agent/claude/transcript_text.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/line_reader.h"
#include "agent/platform/simd_fields.h"

namespace vantle::claude {

namespace od = simdjson::ondemand;
using core::CompactionMarker;
using core::ContentBlock;
using core::Message;
using sv = std::string_view;

static_assert(kTranscriptPadding >= simdjson::SIMDJSON_PADDING && kLinePadding >= kTranscriptPadding);

std::string blobIdOf(std::string_view base64) { return sha256Hex(base64); }

namespace {

// --- The records of one line, as decoded. Views point into the line or the parser's
// string buffer and live until the next line is parsed. ---

struct CliImageSource {
  sv type, mediaType, data;
};

struct CliBlock {
  sv type, text, thinking, id, name, input, toolUseId;
  bool isError = false;
  std::optional<CliImageSource> source;
  // The content of a tool result: a string, or blocks (decoded one level deep only).
  bool contentIsString = false;
  sv contentString;
  std::vector<CliBlock> contentBlocks;
};

struct CliContent {
  bool isString = false;
  sv text;
  std::vector<CliBlock> blocks;
};

struct CliUsage {
  int64_t in = 0, out = 0, cacheRead = 0, cacheCreate = 0;
};

struct CliMessage {
  sv id, model, stopReason;
  CliContent content;
  std::optional<CliUsage> usage;
};

struct CliAttachment {
  sv type, commandMode;
  bool isMeta = false;
  sv originKind;
  CliContent prompt;
};

struct CliCompactMeta {
  sv trigger;
  int64_t preTokens = 0, postTokens = 0, durationMs = 0;
};

struct CliEntry {
  sv type, subtype, uuid, timestamp, originKind;
  bool isSidechain = false, isMeta = false, isCompactSummary = false;
  bool hasMessage = false;
  CliMessage message;
  std::optional<CliCompactMeta> compactMetadata;
  std::optional<CliAttachment> attachment;
  sv originalModel, fallbackModel, refusalCategory;
};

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
  for (od::field field : obj) {
    if (field.key() == "kind") kind = readJSONString(field.value());
  }
  return kind == "human" ? sv{} : kind;
}

// readOutlineData: an image's base64 text where only whether it is empty counts (an
// outline): as the line holds it, unless an escape in it has to be decoded to be checked.
sv readOutlineData(od::value v) {
  if (v.type() != od::json_type::string) return readJSONString(v);
  sv raw = v.raw_json_token();
  auto close = raw.rfind('"');
  if (raw.size() < 2 || close == 0 || raw.find('\\') != sv::npos) return readJSONString(v);
  return raw.substr(1, close - 1);
}

std::optional<CliImageSource> readSource(od::value v, bool outline) {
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

std::vector<CliBlock> decodeBlocks(od::value v, bool nested, bool outline);

// readBlock: one element of a content array. `nested`: a block inside a tool result,
// whose own content is not looked at. `outline`: image data is not decoded when it needs
// no decoding to be checked.
CliBlock readBlock(od::value v, bool nested, bool outline) {
  CliBlock b;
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
      od::json_type t = val.type();
      if (t == od::json_type::string) {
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
    c.isString = true;
    c.text = v.get_string();
  } else {
    c.blocks = decodeBlocks(v, false, outline);
  }
  return c;
}

CliUsage readUsage(od::value v) {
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
  if (isJSONNull(v)) return m;
  if (v.type() != od::json_type::object) throw WrongJSONType{};
  od::object obj = v.get_object();
  for (od::field field : obj) {
    auto key = field.key();
    od::value val = field.value();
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
    if (key == "type") a.type = readJSONString(val);
    else if (key == "commandMode") a.commandMode = readJSONString(val);
    else if (key == "isMeta") a.isMeta = readJSONBool(val);
    else if (key == "source_uuid") (void)readJSONString(val);
    else if (key == "origin") a.originKind = readOriginKind(val);
    else if (key == "prompt") a.prompt = readContent(val, outline);
  }
  return a;
}

// readEntry: one line as a CliEntry; false when it does not decode. The message of a line
// the reader will not use (another type, or a side chain) is skipped unread when the
// line's type came before it, as the CLI writes it.
bool readEntry(od::parser& parser, sv line, size_t capacity, CliEntry& e,
               bool sidechains = false, bool outline = false) {
  try {
    od::document doc = parser.iterate(line.data(), line.size(), capacity);
    od::object obj = doc.get_object();
    for (od::field field : obj) {
      auto key = field.key();
      od::value val = field.value();
      if (key == "type") e.type = readJSONString(val);
      else if (key == "message") {
        bool unused = (!e.type.empty() && e.type != "user" && e.type != "assistant") ||
                      (!sidechains && e.isSidechain && !e.type.empty());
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
    return true;
  } catch (const WrongJSONType&) {
    return false;
  } catch (const simdjson::simdjson_error&) {
    return false;
  }
}

// --- Projection into history records. ---

// body: the text as a block of the history holds it; nothing in an outline.
std::string body(sv text, bool whole) { return whole ? std::string(text) : std::string(); }

std::optional<ContentBlock> projectImageBlock(const CliBlock& b, bool whole = true) {
  if (!b.source || b.source->type != "base64" || b.source->data.empty()) return std::nullopt;
  if (!whole) return ContentBlock{.type = "image"};
  return ContentBlock{.type = "image",
                      .blobId = blobIdOf(b.source->data),
                      .mediaType = std::string(b.source->mediaType)};
}

std::optional<ContentBlock> projectUserBlock(const CliBlock& b, bool whole = true) {
  if (b.type == "text") return ContentBlock{.type = "text", .text = body(b.text, whole)};
  if (b.type == "image") return projectImageBlock(b, whole);
  return std::nullopt;
}

std::vector<ContentBlock> projectToolResultContent(const CliBlock& b) {
  std::vector<ContentBlock> out;
  if (b.contentIsString) {
    out.push_back({.type = "text", .text = std::string(b.contentString)});
    return out;
  }
  for (const CliBlock& inner : b.contentBlocks) {
    if (inner.type == "text") {
      out.push_back({.type = "text", .text = std::string(inner.text)});
    } else if (inner.type == "image") {
      if (auto img = projectImageBlock(inner)) out.push_back(std::move(*img));
    }
  }
  return out;
}

bool contains(sv text, sv part) { return text.find(part) != sv::npos; }

Message userMessage(const CliEntry& e, int64_t ts) {
  return Message{.role = "user",
                 .status = std::string(core::kStatusComplete),
                 .ts = ts,
                 .cliUuid = std::string(e.uuid),
                 .isCompactSummary = e.isCompactSummary};
}

// queuedCommandMessage: a message the user sent while a turn ran, recorded as an
// attachment.
std::optional<Message> queuedCommandMessage(const CliEntry& e, bool whole) {
  if (!e.attachment || e.attachment->type != "queued_command" || e.attachment->isMeta ||
      e.isSidechain) {
    return std::nullopt;
  }
  const CliAttachment& a = *e.attachment;
  std::string kind(a.originKind);
  if (a.commandMode == "task-notification") kind = "task-notification";
  std::string command;
  std::vector<ContentBlock> content;
  if (a.prompt.isString) {
    if (a.prompt.text.empty()) return std::nullopt;
    std::string text(a.prompt.text);
    if (kind == "task-notification" || contains(text, "<task-notification>")) {
      text = summarizeTaskNotification(text);
      kind = "task-notification";
    } else if (auto cmd = parseCommandMessage(text)) {
      text = cmd->args;
      command = cmd->name;
      kind = "command";
    }
    content.push_back({.type = "text", .text = whole ? std::move(text) : std::string()});
  } else {
    for (const CliBlock& b : a.prompt.blocks) {
      if (auto block = projectUserBlock(b, whole)) content.push_back(std::move(*block));
    }
  }
  if (content.empty()) return std::nullopt;
  return Message{.role = "user",
                 .status = std::string(core::kStatusComplete),
                 .ts = parseCLITime(e.timestamp),
                 .content = std::move(content),
                 .cliUuid = std::string(e.uuid),
                 .origin = std::move(kind),
                 .command = std::move(command)};
}

// matchBlob: the decoded bytes of an image block whose blob ID is `blobId`.
std::optional<CLIBlob> matchBlob(sv blobId, const CliBlock& b) {
  if (b.type != "image" || !b.source || b.source->type != "base64" || b.source->data.empty()) {
    return std::nullopt;
  }
  if (blobIdOf(b.source->data) != blobId) return std::nullopt;
  auto bytes = base64Decode(b.source->data);
  if (!bytes) return std::nullopt;
  return CLIBlob{std::string(b.source->mediaType), std::move(*bytes)};
}

}  // namespace

// State: the lists and the two indexes, alive for the whole file. The messages, numbered
// as they are added, may be shared with snapshots: they are copied before one is changed.
// An outline keeps the messages without their texts, and where each one's lines are.
struct TranscriptParser::State {
  explicit State(TranscriptDetail detail) : whole(detail == TranscriptDetail::kWhole) {}

  const bool whole;
  od::parser parser;
  std::shared_ptr<std::vector<Message>> messages = std::make_shared<std::vector<Message>>();
  std::shared_ptr<TranscriptParts> parts = std::make_shared<TranscriptParts>();
  std::vector<CompactionMarker> markers;
  std::unordered_map<std::string, size_t> messageIndex;  // API message ID -> position
  std::unordered_map<std::string, std::pair<size_t, size_t>> toolIndex;  // -> (msg, block)
  TranscriptPart line;  // the line being parsed

  // list: the messages, to change; a list a snapshot shares is copied first.
  std::vector<Message>& list() {
    if (messages.use_count() > 1) messages = std::make_shared<std::vector<Message>>(*messages);
    return *messages;
  }
  // partsOf: where the lines of message `pos` are, to add to (an outline's only).
  std::vector<TranscriptPart>& partsOf(size_t pos) {
    if (parts.use_count() > 1) parts = std::make_shared<TranscriptParts>(*parts);
    return (*parts)[pos];
  }
  void add(Message m) {
    std::vector<Message>& all = list();
    m.msgSeq = static_cast<int64_t>(all.size()) + 1;
    all.push_back(std::move(m));
    if (!whole) {
      if (parts.use_count() > 1) parts = std::make_shared<TranscriptParts>(*parts);
      parts->push_back({line});
    }
  }
  void user(const CliEntry& e, int64_t ts);
  void assistant(const CliEntry& e, int64_t ts);
  CompactionMarker& marker(const CliEntry& e) {
    markers.push_back({.afterMsgSeq = static_cast<int64_t>(messages->size()),
                       .ts = parseCLITime(e.timestamp)});
    return markers.back();
  }
};

void TranscriptParser::State::user(const CliEntry& e, int64_t ts) {
  const CliContent& c = e.message.content;
  if (c.isString) {
    if (c.text.empty() || contains(c.text, "<local-command-caveat>")) return;
    std::string text(c.text);
    std::string kind(e.originKind);
    std::string command;
    if (kind == "task-notification" || contains(text, "<task-notification>")) {
      text = summarizeTaskNotification(text);
      kind = "task-notification";
    } else if (auto output = localCommandOutput(text)) {
      if (output->empty()) return;
      text = std::move(*output);
      kind = "local-command";
    } else if (auto cmd = parseCommandMessage(text)) {
      text = cmd->args;
      command = cmd->name;
      kind = "command";
    }
    Message m = userMessage(e, ts);
    m.content.push_back({.type = "text", .text = whole ? std::move(text) : std::string()});
    m.origin = std::move(kind);
    m.command = std::move(command);
    add(std::move(m));
    return;
  }
  bool others = false;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const CliBlock& b = c.blocks[i];
    if (b.type != "tool_result") {
      others = true;
      continue;
    }
    auto it = toolIndex.find(std::string(b.toolUseId));
    if (it == toolIndex.end()) continue;
    auto [pos, block] = it->second;
    ContentBlock& use = list()[pos].content[block];
    if (!whole) {
      use.result = core::ToolResult{.content = {}, .isError = b.isError};
      partsOf(pos).push_back({.offset = line.offset,
                              .length = line.length,
                              .resultBlock = static_cast<int32_t>(i),
                              .toolBlock = static_cast<uint32_t>(block)});
      continue;
    }
    use.result = core::ToolResult{.content = projectToolResultContent(b), .isError = b.isError};
  }
  if (!others) return;
  std::vector<ContentBlock> kept;
  sv firstText;  // the first kept block's text, as the line holds it
  for (const CliBlock& b : c.blocks) {
    if (b.type == "tool_result") continue;
    if (auto block = projectUserBlock(b, whole)) {
      if (kept.empty()) firstText = b.text;
      kept.push_back(std::move(*block));
    }
  }
  if (kept.empty()) return;
  std::string kind(e.originKind);
  bool notification = kind == "task-notification" ||
                      (kept.size() == 1 && kept[0].type == "text" &&
                       contains(firstText, "<task-notification>"));
  if (notification) {
    for (ContentBlock& b : kept) {
      if (b.type == "text" && contains(b.text, "<task-notification>")) {
        b.text = summarizeTaskNotification(b.text);
      }
    }
    kind = "task-notification";
  }
  Message m = userMessage(e, ts);
  m.content = std::move(kept);
  m.origin = std::move(kind);
  add(std::move(m));
}

void TranscriptParser::State::assistant(const CliEntry& e, int64_t ts) {
  const CliMessage& msg = e.message;
  std::string id(msg.id);
  auto [it, added] = messageIndex.try_emplace(id, messages->size());
  if (added) {
    add(Message{.role = "assistant",
                .status = std::string(core::kStatusComplete),
                .ts = ts,
                .tsDone = ts,
                .cliUuid = id,
                .model = std::string(msg.model)});
  } else if (!whole) {
    partsOf(it->second).push_back(line);
  }
  size_t pos = it->second;
  Message& m = list()[pos];
  for (const CliBlock& b : msg.content.blocks) {
    if (b.type == "text") {
      m.content.push_back({.type = "text", .text = body(b.text, whole)});
    } else if (b.type == "thinking") {
      m.content.push_back({.type = "thinking", .text = body(b.thinking, whole)});
    } else if (b.type == "tool_use") {
      m.content.push_back({.type = "tool_use",
                           .id = std::string(b.id),
                           .name = std::string(b.name),
                           .input = body(b.input, whole)});
      toolIndex[std::string(b.id)] = {pos, m.content.size() - 1};
    }
  }
  if (msg.usage) {
    m.usage = core::Usage{.in = msg.usage->in,
                          .out = msg.usage->out,
                          .cacheRead = msg.usage->cacheRead,
                          .cacheCreate = msg.usage->cacheCreate};
  }
  if (!msg.stopReason.empty()) m.stopReason = std::string(msg.stopReason);
  if (ts > m.tsDone) m.tsDone = ts;
}

TranscriptParser::TranscriptParser(TranscriptDetail detail)
    : state_(std::make_unique<State>(detail)) {}
TranscriptParser::~TranscriptParser() = default;

void TranscriptParser::addLine(std::string_view line, size_t capacity, int64_t offset) {
  state_->line = {.offset = offset, .length = static_cast<uint32_t>(line.size())};
  CliEntry e;
  if (!readEntry(state_->parser, line, capacity, e, false, !state_->whole)) return;
  if (e.type == "system") {
    if (e.subtype == "compact_boundary") {
      CompactionMarker& c = state_->marker(e);
      if (e.compactMetadata) {
        c.trigger = std::string(e.compactMetadata->trigger);
        c.preTokens = e.compactMetadata->preTokens;
        c.postTokens = e.compactMetadata->postTokens;
        c.durationMs = e.compactMetadata->durationMs;
      }
    } else if (e.subtype == "model_refusal_fallback") {
      CompactionMarker& c = state_->marker(e);
      c.kind = "model_refusal";
      c.originalModel = std::string(e.originalModel);
      c.fallbackModel = std::string(e.fallbackModel);
      c.refusalCategory = std::string(e.refusalCategory);
    }
    return;
  }
  if (e.type == "attachment") {
    if (auto m = queuedCommandMessage(e, state_->whole)) state_->add(std::move(*m));
    return;
  }
  if ((e.type != "user" && e.type != "assistant") || e.isSidechain || !e.hasMessage) return;
  int64_t ts = parseCLITime(e.timestamp);
  if (e.type == "user") {
    if (!e.isMeta) state_->user(e, ts);
  } else {
    state_->assistant(e, ts);
  }
}

TranscriptHistory TranscriptParser::finish() {
  TranscriptHistory out{std::move(state_->list()), std::move(state_->markers)};
  auto next = std::make_unique<State>(state_->whole ? TranscriptDetail::kWhole : TranscriptDetail::kOutline);
  next->parser = std::move(state_->parser);  // its buffers serve the next file's lines
  state_ = std::move(next);
  return out;
}

TranscriptSnapshot TranscriptParser::snapshot() const {
  return {state_->messages, state_->markers, state_->whole ? nullptr : state_->parts};
}

void TranscriptParser::addToolResult(std::string_view line, size_t capacity,
                                     const TranscriptPart& part) {
  CliEntry e;
  if (!readEntry(state_->parser, line, capacity, e) || state_->messages->empty()) return;
  const std::vector<CliBlock>& blocks = e.message.content.blocks;
  if (part.resultBlock < 0 || static_cast<size_t>(part.resultBlock) >= blocks.size()) return;
  Message& m = state_->list().front();
  if (part.toolBlock >= m.content.size()) return;
  const CliBlock& b = blocks[static_cast<size_t>(part.resultBlock)];
  m.content[part.toolBlock].result =
      core::ToolResult{.content = projectToolResultContent(b), .isError = b.isError};
}

std::unique_ptr<TranscriptParser> TranscriptParser::fork() const {
  auto copy = std::make_unique<TranscriptParser>(state_->whole ? TranscriptDetail::kWhole
                                                               : TranscriptDetail::kOutline);
  copy->state_->messages = state_->messages;  // copied once the fork changes them
  copy->state_->parts = state_->parts;
  copy->state_->markers = state_->markers;
  copy->state_->messageIndex = state_->messageIndex;
  copy->state_->toolIndex = state_->toolIndex;
  return copy;
}

namespace {

// FileHandle: an open file, closed on every way out.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Status openTranscript(const std::string& path, FileHandle& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return {};
}

// scanLines: the line loop over an open file; see forEachTranscriptLine.
Status scanLines(int fd, const std::function<void(std::string_view, size_t)>& fn) {
  return readLines(fd, {.maxLineBytes = kMaxTranscriptLine}, [&](std::string_view line, size_t capacity) {
    fn(line, capacity);
    return true;
  });
}

}  // namespace

Status forEachTranscriptLine(const std::string& path,
                             const std::function<void(std::string_view, size_t)>& fn) {
  FileHandle file;
  if (auto st = openTranscript(path, file); !st) return st;
  return scanLines(file.fd, fn);
}

Result<TranscriptHistory> ParseCLISessionFull(const std::string& path) {
  FileHandle file;
  if (auto st = openTranscript(path, file); !st) return fail(st.error());
  TranscriptParser parser;
  auto st = scanLines(file.fd, [&](std::string_view line, size_t capacity) {
    parser.addLine(line, capacity);
  });
  if (!st) return fail(st.error().wrap("scan " + path));
  return parser.finish();
}

Result<CLIBlob> ExtractCLIBlob(const std::string& path, std::string_view blobId) {
  od::parser parser;
  std::optional<CLIBlob> found;
  auto st = forEachTranscriptLine(path, [&](std::string_view line, size_t capacity) {
    if (found) return;
    CliEntry e;
    if (!readEntry(parser, line, capacity, e, /*sidechains=*/true)) return;
    const std::vector<CliBlock>* blocks = nullptr;
    if ((e.type == "user" || e.type == "assistant") && e.hasMessage) {
      blocks = &e.message.content.blocks;
    } else if (e.type == "attachment" && e.attachment && e.attachment->type == "queued_command") {
      blocks = &e.attachment->prompt.blocks;
    }
    if (!blocks) return;
    for (const CliBlock& b : *blocks) {
      if ((found = matchBlob(blobId, b))) return;
      if (b.type != "tool_result") continue;
      for (const CliBlock& inner : b.contentBlocks) {
        if ((found = matchBlob(blobId, inner))) return;
      }
    }
  });
  if (!st) return fail(st.error());
  if (found) return std::move(*found);
  return CLIBlob{};
}

}  // namespace vantle::claude
