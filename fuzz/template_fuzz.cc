// Command templates: input is "<template>\0<value>". Parsing any text fails softly, and a
// parsed template executes against an event whose fields hold the value. The property that
// matters: every inserted value reaches the command as exactly the value, wherever the
// template puts it (outside quotes, inside its own single or double quotes, in a comment).
// A small model of sh's word splitting and quote removal reads the rendered commands back:
//   - fixed shapes, rendered with the value, must read back as their expected words;
//   - the fuzzed template itself, when the model can read it, must read back with the value
//     exactly where a marker value stands when the template is rendered with the marker.
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "executor/template.h"
#include "fuzz/fuzz_support.h"

using tavrind::config::BanEvent;
using tavrind::executor::CommandTemplate;
using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

namespace {

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}

// The words sh would see in `text`, for the part of the language that needs no evaluation:
// blanks, line feeds and operators separate words, '...' is literal, "..." keeps its
// content with \ escaping \ " $ ` and a line feed, a backslash outside quotes escapes the
// next byte, a # that starts a word comments out the rest of its line. nullopt for
// anything the model does not evaluate: an unescaped $ or ` outside single quotes, a
// here-document, an unclosed quote.
std::optional<std::vector<std::string>> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '<' && i + 1 < text.size() && text[i + 1] == '<') return std::nullopt;
    if (c == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (IsSeparator(c)) {
      end_word();
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;  // a backslash and a line feed vanish together
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char d = text[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '\\' || e == '"' || e == '$' || e == '`') {
            word += e;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      ++i;
      continue;
    }
    word += c;
    ++i;
  }
  end_word();
  return words;
}

std::string Replace(std::string text, char marker, std::string_view value) {
  std::string out;
  for (char c : text) {
    if (c == marker) {
      out.append(value);
    } else {
      out += c;
    }
  }
  return out;
}

BanEvent EventOf(std::string_view value) {
  return BanEvent{std::string(value), std::string(value), std::string(value), std::string(value)};
}

// Renders `tmpl` with `value` and checks that the model reads exactly `want` back.
void CheckShape(std::string_view tmpl, std::string_view value,
                const std::vector<std::string>& want) {
  const CommandTemplate t = CommandTemplate::Parse("shape", tmpl);
  if (!t.ok()) Fail("shape does not parse: " + t.error());
  auto out = t.Execute(EventOf(value));
  if (!out.ok()) Fail("shape " + std::string(tmpl) + " failed: " + out.error().message());
  const auto words = Words(*out);
  if (!words) Fail("value became shell syntax in " + Quoted(*out));
  if (*words != want) Fail("words differ in " + Quoted(*out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [source, value] = tavrind::fuzz::SplitAtNul(tavrind::fuzz::AsText(data, size));
  const BanEvent event = EventOf(value);
  const std::string v(value);

  // Any template: fails softly, and when it parses, reads back with the value in place.
  const CommandTemplate parsed = CommandTemplate::Parse("ban", source);
  if (parsed.ok()) {
    for (const auto& p : parsed.placeholders()) {
      if (p.context == tavrind::executor::QuoteContext::kUnknown) {
        Fail("a template with a placeholder of unknown quoting parsed");
      }
    }
    auto out = parsed.Execute(event);
    if (!out.ok() && out.error().message().rfind("template: ban:", 0) != 0) {
      Fail("unexpected execution error: " + out.error().message());
    }
    // A marker byte found in neither the template nor the value stands for the value.
    char marker = 0;
    for (char c = 1; c < 9 && !marker; ++c) {
      if (source.find(c) == std::string_view::npos && value.find(c) == std::string_view::npos) {
        marker = c;
      }
    }
    auto marked = parsed.Execute(EventOf(std::string(1, marker)));
    if (out.ok() && marker && marked.ok()) {
      if (const auto model = Words(*marked)) {
        std::vector<std::string> want;
        for (const std::string& w : *model) want.push_back(Replace(w, marker, value));
        const auto got = Words(*out);
        if (!got) Fail("value became shell syntax in " + Quoted(*out));
        if (*got != want) Fail("value did not stay in place in " + Quoted(*out));
      }
    }
  } else if (parsed.error().rfind("template: ban:", 0) != 0) {
    Fail("unexpected parse error: " + parsed.error());
  }

  // Fixed shapes: outside quotes, inside the template's quotes, mixed, escaped quotes.
  CheckShape("{{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}}", value, {v, v, v, v});
  CheckShape("printf %s '{{.LogLine}}'", value, {"printf", "%s", v});
  CheckShape("printf %s \"{{.LogLine}}\"", value, {"printf", "%s", v});
  CheckShape("a'b{{.IP}}c'd \"e{{.IP}}f\" g{{.IP}}h", value,
             {"ab" + v + "cd", "e" + v + "f", "g" + v + "h"});
  CheckShape("\"'{{.IP}}'\" '\"{{.IP}}\"'", value, {"'" + v + "'", "\"" + v + "\""});
  CheckShape("it\\'s\\ {{.IP}} \"x\\\"{{.IP}}\\\\\"", value, {"it's " + v, "x\"" + v + "\\"});
  CheckShape("{{.IP}}{{.IP}}'{{.IP}}'\"{{.IP}}\"", value, {v + v + v + v});
  CheckShape("{{- .IP -}} {{/* c */}} \"{{.}}\"", value,
             {v, "{" + v + " " + v + " " + v + " " + v + "}"});
  if (value.find('\n') == std::string_view::npos) {
    CheckShape("x {{.IP}} # it's {{.LogLine}}", value, {"x", v});
  }
  return 0;
}
