#include "config/loader.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/io.h"
#include "base/os_error.h"
#include "base/pattern.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace tavrind::config {
namespace {

// Limits against hostile files. A real configuration is a few kilobytes; these leave
// orders of magnitude of room while keeping time and memory bounded.
//
// Largest file read (main or include); a larger one is an unreadable file.
constexpr size_t kMaxFileBytes = 8 << 20;
// Deepest nesting of sequences and mappings, and longest chain of merge keys. The tree is
// built without recursion; the cap keeps the merge-key resolution's recursion shallow.
constexpr size_t kMaxDepth = 1000;
// Most nodes (aliases included) a document may hold.
constexpr size_t kMaxNodes = 1'000'000;
// Most nodes the decoding may visit, counting every expansion of an alias and every
// key/value pair produced by merge keys: this is what stops an alias bomb.
constexpr size_t kMaxVisits = 1'000'000;
// Most bytes of text the decoding may copy into the records, aliases expanded.
constexpr size_t kMaxTextBytes = 32 << 20;
// Type mismatches listed in one error; the rest are counted.
constexpr size_t kMaxListedMismatches = 50;

// ---------------------------------------------------------------------------------------
// The document as a tree. Aliases are pointers to the anchored node, so the tree is a DAG.

struct Node {
  enum class Kind : uint8_t { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  // A plain scalar without a tag that forces text: it may be a null, a boolean or a number.
  // Quoted and block scalars, and those tagged !!str or !, are always text.
  bool plain = false;
  int line = 0;  // 1-based line where the node starts
  std::string value;
  // Sequence: the items. Mapping: keys and values alternating, in file order.
  std::vector<const Node*> children;

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }
};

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

class Tree {
 public:
  // Reads the first document of `text`. The root is null for an empty document.
  base::Status Parse(std::string_view text);
  const Node* root() const { return root_; }

 private:
  base::Status ParseWith(std::string_view text, bool bytewise, bool& reader_error);
  Node* NewNode(Node::Kind kind, const yaml_mark_t& mark) {
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.line = static_cast<int>(std::min<size_t>(mark.line + 1, INT32_MAX));
    return &n;
  }

  std::deque<Node> nodes_;  // a deque keeps node addresses stable
  const Node* root_ = nullptr;
};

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
        Node* n = NewNode(Node::Kind::kScalar, e.start_mark);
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
        Node* n = NewNode(seq ? Node::Kind::kSequence : Node::Kind::kMapping, e.start_mark);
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

// ---------------------------------------------------------------------------------------
// Scalar forms.

bool IsNull(const Node* n) {
  if (!n->IsScalar() || !n->plain) return false;
  const std::string& v = n->value;
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::optional<bool> BoolWord(const Node* n) {
  if (!n->IsScalar() || !n->plain) return std::nullopt;
  static const char* const kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                      "True", "TRUE", "on",  "On",  "ON"};
  static const char* const kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                       "False", "FALSE", "off", "Off", "OFF"};
  for (const char* w : kTrue) {
    if (n->value == w) return true;
  }
  for (const char* w : kFalse) {
    if (n->value == w) return false;
  }
  return std::nullopt;
}

enum class NumberForm { kNone, kInteger, kFloat };

struct Number {
  NumberForm form = NumberForm::kNone;
  bool in_range = false;  // the value fits a signed 64-bit integer (floats: after truncation)
  int64_t value = 0;
};

// A plain number: an integer (decimal; 0x, 0o, 0b or a leading 0 for octal; signed;
// underscores ignored) or a floating-point number truncated toward zero.
Number ParseNumber(std::string_view raw) {
  std::string t;
  t.reserve(raw.size());
  for (char c : raw) {
    if (c != '_') t += c;
  }
  Number out;
  if (t.empty()) return out;

  // Integer forms.
  std::string_view d = t;
  bool negative = false;
  if (d[0] == '+' || d[0] == '-') {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() >= 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() >= 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() >= 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.size() >= 2 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  if (!d.empty()) {
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t acc = 0;
    bool valid = true;
    bool overflow = false;
    for (char c : d) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        valid = false;
        break;
      }
      if (digit >= base) {
        valid = false;
        break;
      }
      if (!overflow) {
        if (acc > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
          overflow = true;
        } else {
          acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        }
      }
    }
    if (valid) {
      out.form = NumberForm::kInteger;
      out.in_range = !overflow;
      if (!overflow) {
        out.value = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
      }
      return out;
    }
  }

  // Floating-point form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::string_view f = t;
  if (f[0] == '+' || f[0] == '-') f.remove_prefix(1);
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    return i - start;
  };
  const size_t int_digits = digits();
  size_t frac_digits = 0;
  bool point = false;
  if (i < f.size() && f[i] == '.') {
    point = true;
    ++i;
    frac_digits = digits();
  }
  if (int_digits == 0 && (!point || frac_digits == 0)) return out;
  if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    if (digits() == 0) return out;
  }
  if (i != f.size()) return out;

  out.form = NumberForm::kFloat;
  double value = 0;
  const std::string_view body = (t[0] == '+') ? std::string_view(t).substr(1) : std::string_view(t);
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Either too large for any integer, or so small that it truncates to zero.
    const bool tiny =
        f.find("e-") != std::string_view::npos || f.find("E-") != std::string_view::npos;
    out.in_range = tiny;
    return out;
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return Number{};
  const double truncated = std::trunc(value);
  if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
    out.in_range = true;
    out.value = static_cast<int64_t>(truncated);
  }
  return out;
}

// The YAML 1.1 tag a node resolves to, for messages.
std::string_view TagOf(const Node* n) {
  if (n->IsMapping()) return "!!map";
  if (n->IsSequence()) return "!!seq";
  if (!n->plain) return "!!str";
  if (IsNull(n)) return "!!null";
  if (BoolWord(n)) return "!!bool";
  switch (ParseNumber(n->value).form) {
    case NumberForm::kInteger:
      return "!!int";
    case NumberForm::kFloat:
      return "!!float";
    case NumberForm::kNone:
      break;
  }
  return "!!str";
}

// A scalar as it may appear in a one-line message: control bytes escaped, long texts cut.
std::string ShowValue(std::string_view v) {
  constexpr size_t kMaxShown = 40;
  size_t cut = v.size();
  if (cut > kMaxShown) {
    cut = kMaxShown;
    // Do not cut a UTF-8 sequence in half.
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out = base::EscapeControlBytes(v.substr(0, cut));
  if (cut < v.size()) out += "...";
  return out;
}

// ---------------------------------------------------------------------------------------
// Decoding the tree into the records.

// Where a value sits, for messages: "jails[0].rules[1].regexp".
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // set for a mapping key
  int64_t index = -1;    // set for a sequence item

  Path Key(std::string_view k) const { return Path{this, k, -1}; }
  Path Item(size_t i) const { return Path{this, {}, static_cast<int64_t>(i)}; }
};

std::string FormatPath(const Path* p) {
  if (!p || (!p->parent && p->key.empty() && p->index < 0)) return {};
  std::string head = FormatPath(p->parent);
  if (p->index >= 0) return fmt::format("{}[{}]", head, p->index);
  if (head.empty()) return std::string(p->key);
  return fmt::format("{}.{}", head, p->key);
}

using Pair = std::pair<const Node*, const Node*>;

bool IsMergeKey(const Node* k) { return k->IsScalar() && k->plain && k->value == "<<"; }

class Decoder {
 public:
  // Reports every key that no record knows into `unknown` when it is not null.
  explicit Decoder(std::vector<UnknownKey>* unknown) : unknown_(unknown) {}
  // Fills `config` from the document root. Returns the first fatal error or every type
  // mismatch together.
  base::Status Run(const Node* root, Config& config);

 private:
  bool failed() const { return fatal_.has_value(); }
  void Fail(const Node* n, std::string_view what) {
    if (!fatal_) fatal_ = base::Error(fmt::format("yaml: line {}: {}", n->line, what));
  }
  // Counts one visited node; false once the budget is spent.
  bool Visit(const Node* n, size_t count = 1) {
    if (failed()) return false;
    visits_ += count;
    if (visits_ > kMaxVisits) {
      Fail(n, fmt::format("document too large: more than {} nodes after expanding aliases",
                          kMaxVisits));
      return false;
    }
    return true;
  }
  void Mismatch(const Node* n, std::string_view into, const Path& path);
  void Note(const Node* n, std::string_view text, const Path& path);

  // The key/value pairs of a mapping with its merge keys resolved: explicit keys win over
  // merged ones, and among merged sources the earlier one wins. Null when decoding failed.
  const std::vector<Pair>* Pairs(const Node* mapping, size_t depth);
  void AddMergeSource(const Node* src, size_t depth, std::vector<Pair>& out,
                      std::unordered_set<std::string_view>& taken);

  // Field readers. Each checks the node's form and records a mismatch when it is wrong.
  void Text(const Node* n, std::string& out, const Path& path);
  void Bool(const Node* n, bool& out, const Path& path);
  void Int(const Node* n, int64_t& out, const Path& path);
  void DurationField(const Node* n, base::Duration& out, const Path& path);
  void TextList(const Node* n, std::vector<std::string>& out, const Path& path);
  // Iterates a section, calling on_key(key, value), which tells whether it knows the key.
  // Records a mismatch when the node is not a mapping.
  template <typename F>
  void Section(const Node* n, const Path& path, F&& on_key);

  void Root(const Node* n, Config& config);
  void General(const Node* n, GeneralSettings& g, const Path& path);
  void Definitions(const Node* n, std::map<std::string, Action>& out, const Path& path);
  void Jails(const Node* n, std::vector<std::unique_ptr<Jail>>& out, const Path& path);
  void JailRecord(const Node* n, Jail& j, const Path& path);
  // A sequence of records (rules, actions), each read by `read`; `what` names the
  // expected shape in a mismatch.
  template <typename T>
  void RecordList(const Node* n, std::vector<T>& out, const Path& path, std::string_view what,
                  void (Decoder::*read)(const Node*, T&, const Path&));
  void RuleRecord(const Node* n, Rule& r, const Path& path);
  void ActionRecord(const Node* n, Action& a, const Path& path);

  std::vector<UnknownKey>* const unknown_;
  std::optional<base::Error> fatal_;
  std::vector<std::string> mismatches_;
  size_t mismatch_count_ = 0;
  size_t visits_ = 0;
  size_t text_bytes_ = 0;
  std::unordered_map<const Node*, std::vector<Pair>> pairs_;
};

void Decoder::Note(const Node* n, std::string_view text, const Path& path) {
  ++mismatch_count_;
  if (mismatches_.size() >= kMaxListedMismatches) return;
  const std::string where = FormatPath(&path);
  if (where.empty()) {
    mismatches_.push_back(fmt::format("line {}: {}", n->line, text));
  } else {
    mismatches_.push_back(fmt::format("line {}: {} ({})", n->line, text, where));
  }
}

void Decoder::Mismatch(const Node* n, std::string_view into, const Path& path) {
  if (n->IsScalar()) {
    Note(n, fmt::format("cannot unmarshal {} `{}` into {}", TagOf(n), ShowValue(n->value), into),
         path);
  } else {
    Note(n, fmt::format("cannot unmarshal {} into {}", TagOf(n), into), path);
  }
}

base::Status Decoder::Run(const Node* root, Config& config) {
  if (root) Root(root, config);
  if (fatal_) return *fatal_;
  if (mismatch_count_ == 0) return base::Status::Ok();
  std::string msg = "yaml: unmarshal errors:";
  for (const std::string& m : mismatches_) {
    msg += "\n  ";
    msg += m;
  }
  if (mismatch_count_ > mismatches_.size()) {
    msg += fmt::format("\n  ... and {} more", mismatch_count_ - mismatches_.size());
  }
  return base::Error(std::move(msg));
}

const std::vector<Pair>* Decoder::Pairs(const Node* m, size_t depth) {
  if (failed()) return nullptr;
  if (auto it = pairs_.find(m); it != pairs_.end()) return &it->second;
  if (depth > kMaxDepth) {
    Fail(m, fmt::format("merge keys nested deeper than {} levels", kMaxDepth));
    return nullptr;
  }
  std::vector<Pair> out;
  std::vector<const Node*> merges;
  for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
    const Node* k = m->children[i];
    const Node* v = m->children[i + 1];
    if (IsMergeKey(k)) {
      merges.push_back(v);
    } else {
      out.emplace_back(k, v);
    }
  }
  if (!merges.empty()) {
    std::unordered_set<std::string_view> taken;
    for (const Pair& p : out) {
      if (p.first->IsScalar()) taken.insert(p.first->value);
    }
    for (const Node* v : merges) {
      if (v->IsMapping()) {
        AddMergeSource(v, depth, out, taken);
      } else if (v->IsSequence() && !v->children.empty() &&
                 std::all_of(v->children.begin(), v->children.end(),
                             [](const Node* c) { return c->IsMapping(); })) {
        for (const Node* src : v->children) AddMergeSource(src, depth, out, taken);
      } else {
        Note(v, "map merge requires map or sequence of maps as the value", Path{});
      }
      if (failed()) return nullptr;
    }
  }
  if (!Visit(m, out.size())) return nullptr;
  return &pairs_.emplace(m, std::move(out)).first->second;
}

void Decoder::AddMergeSource(const Node* src, size_t depth, std::vector<Pair>& out,
                             std::unordered_set<std::string_view>& taken) {
  const std::vector<Pair>* pairs = Pairs(src, depth + 1);
  if (!pairs) return;
  // Keys of this source are taken only after it is done: a key repeated inside one source
  // is applied repeatedly, like any duplicate key.
  std::vector<std::string_view> added;
  for (const Pair& p : *pairs) {
    if (p.first->IsScalar()) {
      if (taken.count(p.first->value)) continue;
      added.push_back(p.first->value);
    }
    out.push_back(p);
  }
  taken.insert(added.begin(), added.end());
}

template <typename F>
void Decoder::Section(const Node* n, const Path& path, F&& on_key) {
  if (!Visit(n) || IsNull(n)) return;
  if (!n->IsMapping()) {
    Mismatch(n, "mapping", path);
    return;
  }
  const std::vector<Pair>* pairs = Pairs(n, 0);
  if (!pairs) return;
  for (const Pair& p : *pairs) {
    if (failed()) return;
    // Keys are compared as text; any other key, and a key that is not a scalar, is ignored
    // with everything under it.
    if (!p.first->IsScalar()) continue;
    if (!on_key(p.first->value, p.second) && unknown_) {
      const std::string shown = ShowValue(p.first->value);
      const Path key = path.Key(shown);
      unknown_->push_back(UnknownKey{{}, p.first->line, FormatPath(&key)});
    }
  }
}

void Decoder::Text(const Node* n, std::string& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out.clear();
  } else if (!n->IsScalar()) {
    Mismatch(n, "string", path);
  } else {
    text_bytes_ += n->value.size();
    if (text_bytes_ > kMaxTextBytes) {
      Fail(n, fmt::format("document too large: more than {} bytes of text after expanding "
                          "aliases",
                          kMaxTextBytes));
      return;
    }
    out = n->value;
  }
}

void Decoder::Bool(const Node* n, bool& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out = false;
  } else if (std::optional<bool> b = BoolWord(n)) {
    out = *b;
  } else {
    Mismatch(n, "bool", path);
  }
}

void Decoder::Int(const Node* n, int64_t& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out = 0;
    return;
  }
  if (n->IsScalar() && n->plain) {
    const Number num = ParseNumber(n->value);
    if (num.form != NumberForm::kNone && num.in_range) {
      out = num.value;
      return;
    }
  }
  Mismatch(n, "int64", path);
}

void Decoder::DurationField(const Node* n, base::Duration& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out = base::Duration(0);
    return;
  }
  if (n->IsScalar()) {
    if (n->plain) {
      const Number num = ParseNumber(n->value);
      if (num.form != NumberForm::kNone) {
        if (num.in_range) {
          out = base::Duration(num.value);
          return;
        }
        Mismatch(n, "duration", path);
        return;
      }
    }
    base::Result<base::Duration> d = base::ParseDuration(n->value);
    if (d.ok()) {
      out = *d;
      return;
    }
  }
  Mismatch(n, "duration", path);
}

void Decoder::TextList(const Node* n, std::vector<std::string>& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out.clear();
    return;
  }
  if (!n->IsSequence()) {
    Mismatch(n, "list of strings", path);
    return;
  }
  std::vector<std::string> list(n->children.size());
  for (size_t i = 0; i < n->children.size() && !failed(); ++i) {
    Text(n->children[i], list[i], path.Item(i));
  }
  out = std::move(list);
}

void Decoder::Root(const Node* n, Config& c) {
  const Path root;
  Section(n, root, [&](std::string_view key, const Node* v) -> bool {
    if (key == "general") {
      General(v, c.General, root.Key("general"));
    } else if (key == "definitions") {
      Definitions(v, c.Definitions, root.Key("definitions"));
    } else if (key == "jails") {
      Jails(v, c.Jails, root.Key("jails"));
    } else {
      return false;
    }
    return true;
  });
}

void Decoder::General(const Node* n, GeneralSettings& g, const Path& path) {
  Section(n, path, [&](std::string_view key, const Node* v) -> bool {
    if (key == "debug") {
      Bool(v, g.Debug, path.Key("debug"));
    } else if (key == "whitelist") {
      TextList(v, g.Whitelist, path.Key("whitelist"));
    } else if (key == "check_interval") {
      DurationField(v, g.CheckInterval, path.Key("check_interval"));
    } else if (key == "include_dir") {
      Text(v, g.IncludeDir, path.Key("include_dir"));
    } else {
      return false;
    }
    return true;
  });
}

void Decoder::Definitions(const Node* n, std::map<std::string, Action>& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out.clear();
    return;
  }
  if (!n->IsMapping()) {
    Mismatch(n, "mapping of actions", path);
    return;
  }
  const std::vector<Pair>* pairs = Pairs(n, 0);
  if (!pairs) return;
  for (const Pair& p : *pairs) {
    if (failed()) return;
    std::string name;
    Text(p.first, name, path);
    const std::string shown = ShowValue(name);  // the name may hold anything
    const Path item = path.Key(shown);
    Action action;
    ActionRecord(p.second, action, item);
    out[name] = std::move(action);
  }
}

void Decoder::Jails(const Node* n, std::vector<std::unique_ptr<Jail>>& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out.clear();
    return;
  }
  if (!n->IsSequence()) {
    Mismatch(n, "list of jails", path);
    return;
  }
  std::vector<std::unique_ptr<Jail>> jails;
  jails.reserve(n->children.size());
  for (size_t i = 0; i < n->children.size() && !failed(); ++i) {
    const Node* item = n->children[i];
    if (IsNull(item)) {
      // An empty entry would read as a jail with nothing in it; refuse it where it stands.
      Note(item, "empty entry in the list of jails: a jail must be a mapping", path.Item(i));
      continue;
    }
    auto jail = std::make_unique<Jail>();
    JailRecord(item, *jail, path.Item(i));
    jails.push_back(std::move(jail));
  }
  out = std::move(jails);
}

void Decoder::JailRecord(const Node* n, Jail& j, const Path& path) {
  Section(n, path, [&](std::string_view key, const Node* v) -> bool {
    const Path p = path.Key(key);
    if (key == "name") {
      Text(v, j.Name, p);
    } else if (key == "enabled") {
      Bool(v, j.Enabled, p);
    } else if (key == "log_paths") {
      TextList(v, j.LogPaths, p);
    } else if (key == "ignore_strings") {
      TextList(v, j.IgnoreStrings, p);
    } else if (key == "rules") {
      RecordList(v, j.Rules, p, "list of rules", &Decoder::RuleRecord);
    } else if (key == "max_retries") {
      Int(v, j.MaxRetries, p);
    } else if (key == "find_time") {
      Text(v, j.FindTimeStr, p);
    } else if (key == "ban_time") {
      Text(v, j.BanTimeStr, p);
    } else if (key == "use_action") {
      Text(v, j.UseAction, p);
    } else if (key == "actions") {
      RecordList(v, j.Actions, p, "list of actions", &Decoder::ActionRecord);
    } else {
      return false;
    }
    return true;
  });
}

template <typename T>
void Decoder::RecordList(const Node* n, std::vector<T>& out, const Path& path,
                         std::string_view what,
                         void (Decoder::*read)(const Node*, T&, const Path&)) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out.clear();
    return;
  }
  if (!n->IsSequence()) {
    Mismatch(n, what, path);
    return;
  }
  std::vector<T> records(n->children.size());
  for (size_t i = 0; i < n->children.size() && !failed(); ++i) {
    (this->*read)(n->children[i], records[i], path.Item(i));
  }
  out = std::move(records);
}

void Decoder::RuleRecord(const Node* n, Rule& r, const Path& path) {
  Section(n, path, [&](std::string_view key, const Node* v) -> bool {
    if (key == "regexp") {
      Text(v, r.Regexp, path.Key("regexp"));
    } else if (key == "max_retries") {
      Int(v, r.MaxRetries, path.Key("max_retries"));
    } else {
      return false;
    }
    return true;
  });
}

void Decoder::ActionRecord(const Node* n, Action& a, const Path& path) {
  Section(n, path, [&](std::string_view key, const Node* v) -> bool {
    if (key == "name") {
      Text(v, a.Name, path.Key("name"));
    } else if (key == "ban_command") {
      Text(v, a.BanCommand, path.Key("ban_command"));
    } else if (key == "unban_command") {
      Text(v, a.UnbanCommand, path.Key("unban_command"));
    } else {
      return false;
    }
    return true;
  });
}

// ---------------------------------------------------------------------------------------
// Files.

// Reads a whole configuration file, at most kMaxFileBytes. Errors are the operating
// system's ("open <path>: <reason>", "read <path>: <reason>").
base::Result<std::string> ReadConfigFile(const std::string& path) {
  // O_NONBLOCK only so that opening a FIFO does not wait for a writer; reads block as usual.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::OsError("open", path, errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  const base::ReadToEndResult read = base::ReadToEnd(fd.get(), &data, kMaxFileBytes);
  if (read.error != 0) return base::OsError("read", path, read.error);
  if (read.too_large) {
    return base::Error(
        fmt::format("read {}: file is larger than the limit of {} bytes", path, kMaxFileBytes));
  }
  return data;
}

// Records the unknown keys of one file that became part of the configuration.
void Report(LoadReport* report, const std::string& file, std::vector<UnknownKey>& unknown) {
  if (!report) return;
  report->files.push_back(file);
  for (UnknownKey& key : unknown) {
    key.file = file;
    report->unknown_keys.push_back(std::move(key));
  }
}

void MergeIncludes(Config& config, LoadReport* report) {
  const std::string& pattern = config.General.IncludeDir;
  base::Result<std::vector<std::string>> matches = base::ExpandPattern(pattern);
  if (!matches.ok()) {
    logger::Log(" [LOADER] Error globbing include_dir '{}': {}", pattern, matches.error());
    return;
  }
  logger::Log(" [LOADER] Found {} external config files in: {}", matches->size(), pattern);
  for (const std::string& file : *matches) {
    logger::Log("    Merging jail config: {}", file);
    base::Result<std::string> text = ReadConfigFile(file);
    if (!text.ok()) {
      logger::Log(" [LOADER] Skipping unreadable file {}: {}", file, text.error());
      continue;
    }
    Config included;
    std::vector<UnknownKey> unknown;
    if (base::Status err = ReadConfigText(*text, included, report ? &unknown : nullptr);
        !err.ok()) {
      logger::Log("  [LOADER] Syntax error in {}: {}", file, err.error());
      continue;
    }
    Report(report, file, unknown);
    for (const std::unique_ptr<Jail>& jail : included.Jails) {
      logger::Log("DEBUG: Jail '{}' loaded. Rules count: {}\n", jail->Name, jail->Rules.size());
    }
    // The records move by pointer: their addresses stay what they were.
    for (std::unique_ptr<Jail>& jail : included.Jails) config.Jails.push_back(std::move(jail));
  }
}

}  // namespace

base::Status ReadConfigText(std::string_view text, Config& config,
                            std::vector<UnknownKey>* unknown_keys) {
  if (text.size() > kMaxFileBytes) {
    return base::Error(
        fmt::format("yaml: input is larger than the limit of {} bytes", kMaxFileBytes));
  }
  Tree tree;
  if (base::Status err = tree.Parse(text); !err.ok()) return err;
  const size_t known = unknown_keys ? unknown_keys->size() : 0;
  Decoder decoder(unknown_keys);
  base::Status status = decoder.Run(tree.root(), config);
  // Merged keys are decoded after a mapping's own ones: report in file order.
  if (unknown_keys) {
    std::stable_sort(unknown_keys->begin() + static_cast<std::ptrdiff_t>(known),
                     unknown_keys->end(),
                     [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  }
  return status;
}

base::Result<std::unique_ptr<Config>> ReadConfigFiles(const std::string& path, LoadReport* report) {
  auto config = std::make_unique<Config>();
  base::Result<std::string> text = ReadConfigFile(path);
  if (!text.ok()) return text.error().Wrap("could not read main config");
  std::vector<UnknownKey> unknown;
  if (base::Status err = ReadConfigText(*text, *config, report ? &unknown : nullptr); !err.ok()) {
    return err.error().Wrap("main config syntax error");
  }
  Report(report, path, unknown);
  logger::Log("[LOADER] Loaded main config: {}", path);
  if (!config->General.IncludeDir.empty()) MergeIncludes(*config, report);
  return config;
}

base::Result<std::unique_ptr<Config>> LoadConfig(const std::string& path, LoadReport* report) {
  base::Result<std::unique_ptr<Config>> config = ReadConfigFiles(path, report);
  if (!config.ok()) return config;
  if (base::Status err = (*config)->Validate(); !err.ok()) return err.error();
  return config;
}

}  // namespace tavrind::config
