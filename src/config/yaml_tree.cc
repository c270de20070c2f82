#include "config/yaml_tree.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrind::config {
namespace {

class YamlParser {
 public:
  YamlParser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~YamlParser() { yaml_parser_delete(&parser_); }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_ = false;
};

class YamlEvent {
 public:
  YamlEvent() = default;
  ~YamlEvent() { yaml_event_delete(&event_); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
};

std::string AsText(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// The reader's error with its 1-based line. Reader errors (bad encoding, control
// characters) carry no line of their own, only the byte offset of the problem.
base::Error SyntaxError(const yaml_parser_t& p, std::string_view text) {
  if (p.error == YAML_MEMORY_ERROR) return base::Error("yaml: out of memory");
  const char* problem = p.problem ? p.problem : "unknown error";
  if (p.error == YAML_READER_ERROR) {
    const size_t end = std::min(p.problem_offset, text.size());
    const size_t line = 1 + std::count(text.begin(), text.begin() + end, '\n');
    if (p.problem_value >= 0) {
      return base::Error(
          fmt::format("yaml: line {}: {} (0x{:02x})", line, problem, p.problem_value));
    }
    return base::Error(fmt::format("yaml: line {}: {}", line, problem));
  }
  return base::Error(fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, problem));
}

// Input for the reader, one byte per call.
struct ByteSource {
  std::string_view text;
  size_t pos;

  static int Read(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* self = static_cast<ByteSource*>(data);
    *size_read = 0;
    if (size > 0 && self->pos < self->text.size()) {
      buffer[0] = static_cast<unsigned char>(self->text[self->pos++]);
      *size_read = 1;
    }
    return 1;
  }
};

}  // namespace

Node* Tree::NewNode(Node::Kind kind, size_t line) {
  Node& n = nodes_.emplace_back();
  n.kind = kind;
  n.line = static_cast<int>(std::min<size_t>(line + 1, INT32_MAX));
  return &n;
}

base::Status Tree::Parse(std::string_view text) {
  bool reader_error = false;
  base::Status status = ParseWith(text, /*bytewise=*/false, reader_error);
  if (!status.ok() && reader_error) {
    // The reader decodes and checks its input a block (16 KiB) ahead of the scanner, so a
    // bad byte after the end of the first document can fail it. Read again, handing the
    // input over a byte at a time: the reader then looks no further than the scanner
    // needs, and whatever follows the first document is never examined. This is slow, and
    // only bad input pays for it.
    nodes_.clear();
    root_ = nullptr;
    status = ParseWith(text, /*bytewise=*/true, reader_error);
  }
  return status;
}

base::Status Tree::ParseWith(std::string_view text, bool bytewise, bool& reader_error) {
  YamlParser parser;
  if (!parser.ok()) return base::Error("yaml: out of memory");
  ByteSource source{text, 0};
  if (bytewise) {
    yaml_parser_set_input(parser.get(), &ByteSource::Read, &source);
  } else {
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }

  struct Open {
    Node* node;
    std::string anchor;  // registered when the collection is complete
  };
  std::vector<Open> open;
  std::unordered_map<std::string, const Node*> anchors;
  // Anchors whose collection is still open: an alias to one of them would make a cycle.
  std::unordered_map<std::string, int> open_anchors;
  size_t count = 0;

  const auto attach = [&](const Node* n) {
    if (open.empty()) {
      if (!root_) root_ = n;
    } else {
      open.back().node->children.push_back(n);
    }
  };

  for (;;) {
    YamlEvent event;
    if (!yaml_parser_parse(parser.get(), event.get())) {
      reader_error = parser.get()->error == YAML_READER_ERROR;
      return SyntaxError(*parser.get(), text);
    }
    const yaml_event_t& e = *event;
    const size_t line = e.start_mark.line + 1;
    if (e.type == YAML_DOCUMENT_END_EVENT || e.type == YAML_STREAM_END_EVENT) {
      return base::Status::Ok();
    }
    if (e.type == YAML_SCALAR_EVENT || e.type == YAML_ALIAS_EVENT ||
        e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) {
      if (++count > kMaxNodes) {
        return base::Error(
            fmt::format("yaml: line {}: document has more than {} nodes", line, kMaxNodes));
      }
    }
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        Node* n = NewNode(Node::Kind::kScalar, e.start_mark.line);
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        const std::string tag = AsText(e.data.scalar.tag);
        n->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && tag != "!" &&
                   tag != "tag:yaml.org,2002:str";
        if (e.data.scalar.anchor) anchors[AsText(e.data.scalar.anchor)] = n;
        attach(n);
        break;
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = AsText(e.data.alias.anchor);
        if (open_anchors.count(name)) {
          return base::Error(
              fmt::format("yaml: line {}: anchor '{}' value contains itself", line, name));
        }
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return base::Error(
              fmt::format("yaml: line {}: unknown anchor '{}' referenced", line, name));
        }
        attach(it->second);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= kMaxDepth) {
          return base::Error(
              fmt::format("yaml: line {}: nesting deeper than {} levels", line, kMaxDepth));
        }
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node* n = NewNode(seq ? Node::Kind::kSequence : Node::Kind::kMapping, e.start_mark.line);
        std::string anchor =
            AsText(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        if (!anchor.empty()) ++open_anchors[anchor];
        attach(n);
        open.push_back({n, std::move(anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open.empty()) break;  // libyaml pairs them; nothing to close otherwise
        Open done = std::move(open.back());
        open.pop_back();
        if (!done.anchor.empty()) {
          anchors[done.anchor] = done.node;
          if (--open_anchors[done.anchor] == 0) open_anchors.erase(done.anchor);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tavrind::config
