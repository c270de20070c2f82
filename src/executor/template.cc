#include "executor/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace tavrind::executor {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// Only these four ASCII characters count as white space; a vertical tab or form feed is neither
// trimmed nor skipped.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// "- " right after "{{" asks to trim the white space before the action.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
// " -" right before "}}" asks to trim the white space after the action.
bool HasRightTrimMarker(std::string_view s) {
  // Looks at the last two bytes of the action's inner text: for "{{.IP -}}" the inner ".IP -"
  // matches, while ".IP-" does not.
  return s.size() >= 2 && IsSpace(s[s.size() - 2]) && s.back() == '-';
}

int LineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Byte offset of `offset` within its line, from 0.
size_t ColumnAt(std::string_view text, size_t offset) {
  // For text "a\nbc" and offset 3 the last line feed before it is at 1, giving column 1.
  size_t nl = text.substr(0, offset).rfind('\n');
  return nl == std::string_view::npos ? offset : offset - (nl + 1);
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The event's fields by name; nullopt for a name the event lacks (names are case-sensitive).
std::optional<std::string_view> EventField(const config::BanEvent& e, std::string_view name) {
  // The returned view points into `e`, so it is only usable while the event lives.
  if (name == "IP") return e.IP;
  if (name == "JailName") return e.JailName;
  if (name == "LogLine") return e.LogLine;
  if (name == "LogPath") return e.LogPath;
  return std::nullopt;
}

// C0 controls, DEL and C1 controls (U+0080 to U+009F): what a terminal may act on.
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // 0xC2 followed by 0x80 to 0x9F is the UTF-8 form of U+0080 to U+009F; a 0xC2 as the last byte
    // is not counted.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

CommandTemplate CommandTemplate::Parse(std::string_view name, std::string_view text) {
  CommandTemplate t;
  t.name_ = std::string(name);
  t.source_ = std::string(text);
  const std::string_view src = t.source_;
  // Drops any nodes already pushed, so a refused template holds none; the message names the line
  // of `offset`.
  auto fail = [&](size_t offset, std::string_view description) {
    t.nodes_.clear();
    t.error_ = fmt::format("template: {}:{}: {}", t.name_, LineAt(src, offset), description);
    return std::move(t);
  };

  size_t pos = 0;
  bool trim_next_text = false;
  // Each step leaves pos at most src.size(), so the loop ends at the break below once no "{{" is
  // left.
  while (pos <= src.size()) {
    size_t open = src.find(kLeftDelim, pos);
    std::string_view literal =
        src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // The previous action's " -" strips all leading white space of this literal, line feeds
    // included.
    if (trim_next_text) {
      while (!literal.empty() && IsSpace(literal.front())) literal.remove_prefix(1);
    }
    size_t after = open == std::string_view::npos ? src.size() : open + kLeftDelim.size();
    // The marker needs a space after the dash: "{{-.IP}}" is no trim, and its action "-.IP" is
    // refused below.
    bool trim_left = open != std::string_view::npos && HasLeftTrimMarker(src.substr(after));
    if (trim_left) {
      after += 2;
      while (!literal.empty() && IsSpace(literal.back())) literal.remove_suffix(1);
    }
    // Empty literals get no node, so two adjacent actions leave no text node between them.
    if (!literal.empty()) t.nodes_.push_back({Node::Kind::kText, std::string(literal), {}, 0});
    if (open == std::string_view::npos) break;

    // A comment: "/*" right after the delimiter (and its trim marker), "*/" right before
    // the closing one.
    if (src.substr(after).starts_with(kLeftComment)) {
      size_t end = src.find(kRightComment, after + kLeftComment.size());
      if (end == std::string_view::npos) return fail(after, "unclosed comment");
      size_t rest = end + kRightComment.size();
      bool trim_right = false;
      // Inside a comment the right trim is only recognised as exactly " -}}".
      if (src.substr(rest).starts_with(" -}}")) {
        trim_right = true;
        rest += 2;
      }
      if (!src.substr(rest).starts_with(kRightDelim)) {
        return fail(after, "comment ends before closing delimiter");
      }
      pos = rest + kRightDelim.size();
      trim_next_text = trim_right;
      continue;
    }

    // The first "}}" after the opening ends the action; an action cannot contain "}}".
    size_t close = src.find(kRightDelim, after);
    if (close == std::string_view::npos) {
      // Reported where the input ends; an action that began on an earlier line says where.
      const int start_line = LineAt(src, open);
      // When the action opened on the last line, its start line would add nothing to the message.
      if (LineAt(src, src.size()) == start_line) return fail(src.size(), "unclosed action");
      return fail(src.size(), fmt::format("unclosed action started at {}:{}", t.name_, start_line));
    }
    std::string_view inner = src.substr(after, close - after);
    trim_next_text = HasRightTrimMarker(inner);
    if (trim_next_text) inner.remove_suffix(2);
    pos = close + kRightDelim.size();

    // Where the action's first token starts.
    size_t lead = 0;
    while (lead < inner.size() && IsSpace(inner[lead])) ++lead;
    // The absolute offset of the action's first token; it is stored in the node so Execute can
    // report line and column.
    const size_t start = after + lead;
    std::string_view action = TrimSpaces(inner);
    if (action.empty()) return fail(start, "missing value for command");

    if (action == ".") {
      t.nodes_.push_back({Node::Kind::kDot, ".", {}, start});
      continue;
    }
    if (action.front() == '.') {
      // A field chain: .A or .A.B ...
      std::vector<std::string> fields;
      size_t i = 0;
      // ".IP.Foo" gives fields IP and Foo with i at 7; ".IP." stops at the trailing dot with i at
      // 3, and "..IP" yields no field, both refused below.
      while (i < action.size() && action[i] == '.') {
        size_t j = i + 1;
        if (j >= action.size() || !IsIdentStart(action[j])) break;
        while (j < action.size() && IsIdentChar(action[j])) ++j;
        fields.emplace_back(action.substr(i + 1, j - i - 1));
        i = j;
      }
      if (fields.empty() || i != action.size()) {
        return fail(start, fmt::format("unexpected \"{}\" in command", action.substr(i)));
      }
      // The node keeps the chain as written, e.g. ".IP.Foo", for error messages.
      t.nodes_.push_back(
          {Node::Kind::kField, std::string(action.substr(0, i)), std::move(fields), start});
      continue;
    }
    // A bare name such as "{{IP}}" is reported as an undefined function.
    if (IsIdentStart(action.front())) {
      size_t j = 0;
      while (j < action.size() && IsIdentChar(action[j])) ++j;
      return fail(start, fmt::format("function \"{}\" not defined", action.substr(0, j)));
    }
    return fail(start, fmt::format("unexpected \"{}\" in command", action));
  }

  // Where each placeholder stands in the shell syntax of the text around it.
  std::vector<std::string> pieces(1);
  // Consecutive text nodes join into one piece and each placeholder opens a new one, giving the
  // n+1 pieces PlacePlaceholders expects.
  for (const Node& node : t.nodes_) {
    if (node.kind == Node::Kind::kText) {
      pieces.back() += node.text;
    } else {
      pieces.emplace_back();
    }
  }
  const std::vector<PlaceholderPlace> places =
      PlacePlaceholders(std::vector<std::string_view>(pieces.begin(), pieces.end()));
  size_t next = 0;
  for (Node& node : t.nodes_) {
    if (node.kind == Node::Kind::kText) continue;
    // PlacePlaceholders returns one place per placeholder in order, so `next` stays in step with
    // the non-text nodes.
    const PlaceholderPlace& place = places[next++];
    node.context = place.context;
    if (place.context == QuoteContext::kUnknown) {
      // The escaped braces print the action back as "{{.IP}}" around the node text.
      return fail(node.offset,
                  fmt::format("{{{{{}}}}} stands {}, where its shell quoting cannot be known "
                              "for certain",
                              node.text, place.where));
    }
  }
  return t;
}

std::vector<CommandTemplate::Placeholder> CommandTemplate::placeholders() const {
  std::vector<Placeholder> out;
  std::string before;
  for (const Node& node : nodes_) {
    if (node.kind == Node::Kind::kText) {
      before += node.text;
    } else {
      // Each earlier placeholder stands in `before` as "_": for "ban {{.IP}} x {{.JailName}}" the
      // second one gets "ban _ x ".
      out.push_back({node.text, node.context, before});
      before += "_";
    }
  }
  return out;
}

base::Result<std::string> CommandTemplate::Execute(const config::BanEvent& event,
                                                   bool* inserted_control) const {
  std::string out;
  bool control = false;
  // Writes one value where `node` stands.
  auto insert = [&](const Node& node, std::string_view value) -> base::Status {
    // Checked before anything is appended for this value; the partial output is dropped with the
    // error.
    if (node.context == QuoteContext::kComment && value.find('\n') != std::string_view::npos) {
      return base::Error(fmt::format(
          "template: {}:{}:{}: executing \"{}\" at <{}>: the value holds a line "
          "feed, which would end the comment it stands in",
          name_, LineAt(source_, node.offset), ColumnAt(source_, node.offset), name_, node.text));
    }
    // A control character is only reported, not refused; the flag collects over all values.
    control = control || HasControlCharacter(value);
    out.append(QuoteFor(node.context, value));
    return base::Status::Ok();
  };
  for (const Node& node : nodes_) {
    switch (node.kind) {
      case Node::Kind::kText:
        out.append(node.text);
        break;
      case Node::Kind::kDot:
        if (base::Status err = insert(node, fmt::format("{{{} {} {} {}}}", event.IP, event.JailName,
                                                        event.LogLine, event.LogPath));
            !err.ok()) {
          return err.error();
        }
        break;
      case Node::Kind::kField: {
        // The first name must be a field of the event; a text has no fields of its own.
        std::optional<std::string_view> value = EventField(event, node.fields[0]);
        std::string_view missing, type;
        if (!value) {
          missing = node.fields[0];
          type = "config.BanEvent";
        } else if (node.fields.size() > 1) {
          missing = node.fields[1];
          type = "string";
        }
        if (!missing.empty()) {
          return base::Error(fmt::format(
              "template: {}:{}:{}: executing \"{}\" at <{}>: can't evaluate field {} in type {}",
              name_, LineAt(source_, node.offset), ColumnAt(source_, node.offset), name_, node.text,
              missing, type));
        }
        if (base::Status err = insert(node, *value); !err.ok()) return err.error();
        break;
      }
    }
  }
  // The flag is optional and is written only when the whole expansion succeeds.
  if (inserted_control) *inserted_control = control;
  return out;
}

}  // namespace tavrind::executor
