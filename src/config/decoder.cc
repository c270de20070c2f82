#include "config/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "config/schema.h"
#include "config/yaml_scalar.h"
#include "config/yaml_tree.h"

namespace tavrind::config {
namespace {

// Type mismatches listed in one error; the rest are counted.
constexpr size_t kMaxListedMismatches = 50;

bool IsNull(const Node* n) { return n->IsScalar() && n->plain && IsNullWord(n->value); }

std::optional<bool> BoolOf(const Node* n) {
  if (!n->IsScalar() || !n->plain) return std::nullopt;
  return BoolWord(n->value);
}

// The YAML 1.1 tag a node resolves to, for messages.
std::string_view TagOf(const Node* n) {
  if (n->IsMapping()) return "!!map";
  if (n->IsSequence()) return "!!seq";
  if (!n->plain) return "!!str";
  return PlainTag(n->value);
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

  // Iterates a section, calling on_key(key, value), which tells whether it knows the key.
  // Records a mismatch when the node is not a mapping.
  template <typename F>
  void Section(const Node* n, const Path& path, F&& on_key);
  // A record: a section whose keys are the record's keys in the schema.
  template <typename R>
  void Record(const Node* n, R& record, const Path& path);

  // The readers, one per kind of field in the schema. Each checks the node's form and
  // records a mismatch when it is wrong.
  void Read(const Node* n, std::string& out, const Path& path);
  void Read(const Node* n, bool& out, const Path& path);
  void Read(const Node* n, int64_t& out, const Path& path);
  void Read(const Node* n, double& out, const Path& path);
  void Read(const Node* n, base::Duration& out, const Path& path);
  void Read(const Node* n, std::vector<std::string>& out, const Path& path);
  void Read(const Node* n, std::vector<Rule>& out, const Path& path) {
    RecordList(n, out, path, "list of rules");
  }
  void Read(const Node* n, std::vector<Action>& out, const Path& path) {
    RecordList(n, out, path, "list of actions");
  }
  void Read(const Node* n, GeneralSettings& out, const Path& path) { Record(n, out, path); }
  // An optional section: absent or null leaves it absent.
  template <typename R>
  void Read(const Node* n, std::optional<R>& out, const Path& path) {
    if (IsNull(n)) {
      out.reset();
      return;
    }
    Record(n, out.emplace(), path);
  }
  void Read(const Node* n, std::map<std::string, Action>& out, const Path& path);
  void Read(const Node* n, std::vector<std::unique_ptr<Jail>>& out, const Path& path);
  // A sequence of records (rules, actions); `what` names the expected shape in a mismatch.
  template <typename T>
  void RecordList(const Node* n, std::vector<T>& out, const Path& path, std::string_view what);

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
  const Path top;
  if (root) Record(root, config, top);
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

void Decoder::Read(const Node* n, std::string& out, const Path& path) {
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

void Decoder::Read(const Node* n, bool& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out = false;
  } else if (std::optional<bool> b = BoolOf(n)) {
    out = *b;
  } else {
    Mismatch(n, "bool", path);
  }
}

void Decoder::Read(const Node* n, int64_t& out, const Path& path) {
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

void Decoder::Read(const Node* n, double& out, const Path& path) {
  if (!Visit(n)) return;
  if (IsNull(n)) {
    out = 0;
    return;
  }
  if (n->IsScalar() && n->plain) {
    const Number num = ParseNumber(n->value);
    if (num.form == NumberForm::kInteger && num.in_range) {
      out = static_cast<double>(num.value);
      return;
    }
    if (num.form == NumberForm::kFloat) {
      std::string digits;
      for (char c : n->value) {
        if (c != '_') digits += c;
      }
      if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
      double value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        out = value;
        return;
      }
    }
  }
  Mismatch(n, "float64", path);
}

void Decoder::Read(const Node* n, base::Duration& out, const Path& path) {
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

void Decoder::Read(const Node* n, std::vector<std::string>& out, const Path& path) {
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
    Read(n->children[i], list[i], path.Item(i));
  }
  out = std::move(list);
}

template <typename R>
void Decoder::Record(const Node* n, R& record, const Path& path) {
  Section(n, path, [&](std::string_view key, const Node* v) -> bool {
    for (const Key<R>& k : KeysOf<R>()) {
      if (k.name != key) continue;
      std::visit([&](auto field) { Read(v, record.*field, path.Key(k.name)); }, k.field);
      return true;
    }
    return false;
  });
}

void Decoder::Read(const Node* n, std::map<std::string, Action>& out, const Path& path) {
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
    Read(p.first, name, path);
    const std::string shown = ShowValue(name);  // the name may hold anything
    const Path item = path.Key(shown);
    Action action;
    Record(p.second, action, item);
    out[name] = std::move(action);
  }
}

void Decoder::Read(const Node* n, std::vector<std::unique_ptr<Jail>>& out, const Path& path) {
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
    Record(item, *jail, path.Item(i));
    jails.push_back(std::move(jail));
  }
  out = std::move(jails);
}

template <typename T>
void Decoder::RecordList(const Node* n, std::vector<T>& out, const Path& path,
                         std::string_view what) {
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
    Record(n->children[i], records[i], path.Item(i));
  }
  out = std::move(records);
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

}  // namespace tavrind::config
