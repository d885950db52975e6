#include "agent/share/xml_plist.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/platform/encoding.h"
#include "agent/platform/time_util.h"

namespace vantle::share {

namespace {

using Reader = std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)>;

// Frame: an open element below <plist>: a container (its node is in the tree already) or a
// leaf whose text is being collected.
struct Frame {
  std::string name;
  plist_t container = nullptr;  // dict or array; nullptr for a leaf or a key
  std::string text{};
  std::string key{};      // a dict's key waiting for its value
  bool hasKey = false;
};

std::unexpected<Error> malformed(std::string_view why) { return fail(fmt::format("malformed XML property list: {}", why)); }

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool isContainer(std::string_view name) { return name == "dict" || name == "array"; }

bool isLeaf(std::string_view name) {
  return name == "string" || name == "integer" || name == "real" || name == "true" || name == "false" ||
         name == "date" || name == "data";
}

// leafNode: the node of a closed leaf element, from its text.
Result<plist_t> leafNode(std::string_view name, const std::string& text) {
  if (name == "string") return plist_new_string(text.c_str());
  if (name == "true" || name == "false") return plist_new_bool(name == "true");
  const std::string value(trimmed(text));
  if (name == "integer" || name == "real") {
    char* end = nullptr;
    errno = 0;
    if (name == "real") {
      const double d = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0') return malformed("bad <real>");
      return plist_new_real(d);
    }
    // libplist keeps integers as 64 bits: a negative one is stored as its two's complement.
    const uint64_t n = value.starts_with('-') ? static_cast<uint64_t>(std::strtoll(value.c_str(), &end, 10))
                                              : std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno == ERANGE) return malformed("bad <integer>");
    return plist_new_uint(n);
  }
  if (name == "date") {
    auto t = parseRFC3339(value);
    if (!t) return malformed("bad <date>");
    const auto since = t->time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count() - kPlistEpoch;
    if (seconds < INT32_MIN || seconds > INT32_MAX) return malformed("<date> out of range");
    return plist_new_date(static_cast<int32_t>(seconds), 0);
  }
  std::string compact;  // data: base64, broken into lines
  for (char c : text) {
    if (!isBlank(std::string_view(&c, 1))) compact += c;
  }
  auto bytes = base64Decode(compact);
  if (!bytes) return malformed("bad <data>");
  return plist_new_data(bytes->data(), bytes->size());
}

// Builder: the tree under construction, one reader event at a time; no recursion, so no
// markup can take more stack than a flat one.
class Builder {
 public:
  Builder(size_t maxObjects, size_t maxDepth) : maxObjects_(maxObjects), maxDepth_(maxDepth) {}

  Status open(std::string_view name, bool empty) {
    if (!inPlist_) {
      if (name != "plist" || done_) return malformed(fmt::format("<{}> outside <plist>", name));
      inPlist_ = !empty;
      return {};
    }
    if (!stack_.empty() && !stack_.back().container) {
      return malformed(fmt::format("<{}> inside <{}>", name, stack_.back().name));
    }
    if (name == "key") {
      if (stack_.empty() || stack_.back().name != "dict" || stack_.back().hasKey) return malformed("misplaced <key>");
      stack_.push_back({.name = "key"});
      return empty ? close() : Status{};
    }
    if (!isContainer(name) && !isLeaf(name)) return malformed(fmt::format("unknown element <{}>", name));
    if (root_ && stack_.empty()) return malformed("more than one value in <plist>");
    if (!stack_.empty() && stack_.back().name == "dict" && !stack_.back().hasKey) return malformed("a value without a <key>");
    if (stack_.size() + 1 > maxDepth_) return fail(fmt::format("the property list nests deeper than {} levels", maxDepth_));
    if (++objects_ > maxObjects_) return fail(fmt::format("the property list expands to more than {} objects", maxObjects_));
    Frame frame{.name = std::string(name)};
    if (isContainer(name)) {
      frame.container = name == "dict" ? plist_new_dict() : plist_new_array();
      attach(frame.container);
    }
    stack_.push_back(std::move(frame));
    return empty ? close() : Status{};
  }

  Status text(std::string_view content) {
    if (!stack_.empty() && !stack_.back().container) {
      stack_.back().text.append(content);
      return {};
    }
    if (!isBlank(content)) return malformed("text outside a value");
    return {};
  }

  Status close() {
    if (stack_.empty()) {
      inPlist_ = false;
      done_ = true;
      return {};
    }
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.name == "key") {
      stack_.back().key = std::move(frame.text);
      stack_.back().hasKey = true;
      return {};
    }
    if (frame.container) return {};
    auto node = leafNode(frame.name, frame.text);
    if (!node) return std::unexpected(node.error());
    attach(*node);
    return {};
  }

  Result<PlistTree> result() {
    if (!root_ || !done_) return malformed("no value in <plist>");
    return std::move(root_);
  }

 private:
  // attach: `node` into the open container (the tree owns it from here) or as the root.
  void attach(plist_t node) {
    if (stack_.empty()) {
      root_.reset(node);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.name == "dict") {
      plist_dict_set_item(parent.container, parent.key.c_str(), node);
      parent.hasKey = false;
    } else {
      plist_array_append_item(parent.container, node);
    }
  }

  size_t maxObjects_, maxDepth_, objects_ = 0;
  bool inPlist_ = false, done_ = false;
  std::vector<Frame> stack_;
  PlistTree root_{nullptr, plist_free};
};


std::string readerError() {
  const xmlError* e = xmlGetLastError();
  if (!e || !e->message) return "not well formed";
  return std::string(trimmed(e->message));
}

}  // namespace

Result<PlistTree> parseXMLPlist(std::string_view bytes, size_t maxObjects, size_t maxDepth) {
  if (bytes.size() > INT_MAX) return malformed("too large");
  xmlResetLastError();
  // No network, no external DTD, no entity substitution; libxml2's own depth limit stays on.
  // Asked for, the document is the caller's to free, after the reader (declared first).
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(nullptr, xmlFreeDoc);
  Reader reader(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                xmlFreeTextReader);
  if (!reader) return malformed("cannot start the parser");
  Builder builder(maxObjects, maxDepth);
  int more = 0;
  while ((more = xmlTextReaderRead(reader.get())) == 1) {
    Status step;
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        // The internal subset has been read by the first element: entities of its own are refused.
        if (!doc) {
          doc.reset(xmlTextReaderCurrentDoc(reader.get()));
          if (doc && doc->intSubset && doc->intSubset->entities) return fail("the property list declares entities");
        }
        const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader.get()));
        step = builder.open(name ? name : "", xmlTextReaderIsEmptyElement(reader.get()) == 1);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        step = builder.close();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader.get()));
        step = builder.text(value ? value : "");
        break;
      }
      case XML_READER_TYPE_ENTITY_REFERENCE:
        return fail("the property list declares entities");
      default:  // comments, processing instructions, the DOCTYPE, the XML declaration
        break;
    }
    if (!step) return std::unexpected(step.error());
  }
  if (more < 0) return malformed(readerError());
  return builder.result();
}

}  // namespace vantle::share
