// The YAML document as a graph of nodes: libyaml's event stream read into Nodes, with the
// budgets that keep hostile text bounded in time and memory. Knows nothing of what the
// keys mean (decoder.h) nor what a plain scalar resolves to (yaml_scalar.h).
// Runs on the thread that loads the configuration; a Tree is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrind::config {

// Budgets against hostile text. A real configuration is a few kilobytes; these leave
// orders of magnitude of room while keeping time and memory bounded.
//
// Largest text read (main or include file); a larger file is an unreadable file.
inline constexpr size_t kMaxFileBytes = 8 << 20;
// Deepest nesting of sequences and mappings, and longest chain of merge keys. The tree is
// built without recursion; the cap keeps the merge-key resolution's recursion shallow.
inline constexpr size_t kMaxDepth = 1000;
// Most nodes (aliases included) a document may hold.
inline constexpr size_t kMaxNodes = 1'000'000;
// Most nodes the decoding may visit, counting every expansion of an alias and every
// key/value pair produced by merge keys: this is what stops an alias bomb.
inline constexpr size_t kMaxVisits = 1'000'000;
// Most bytes of text the decoding may copy into the records, aliases expanded.
inline constexpr size_t kMaxTextBytes = 32 << 20;

// One node of the document. Aliases are pointers to the anchored node, so the nodes form a
// DAG, never a cycle.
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

class Tree {
 public:
  // Reads the first document of `text` (at most kMaxFileBytes is the caller's check).
  // Errors: "yaml: line N: <libyaml's problem>", "yaml: out of memory", and the budgets:
  // "yaml: line N: document has more than 1000000 nodes", "yaml: line N: nesting deeper
  // than 1000 levels", "yaml: line N: unknown anchor '<a>' referenced", "yaml: line N:
  // anchor '<a>' value contains itself".
  base::Status Parse(std::string_view text);
  // The document's root; null for an empty document. Valid as long as the Tree.
  const Node* root() const { return root_; }

 private:
  base::Status ParseWith(std::string_view text, bool bytewise, bool& reader_error);
  Node* NewNode(Node::Kind kind, size_t line);

  std::deque<Node> nodes_;  // a deque keeps node addresses stable
  const Node* root_ = nullptr;
};

}  // namespace tavrind::config
