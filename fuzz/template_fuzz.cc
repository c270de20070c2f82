// Command templates: input is "<template>\0<value>". Parsing any text fails softly, and a
// parsed template executes against an event whose fields hold the value. Separately, a
// fixed command receives the value in every field: each inserted value must come out as
// exactly one single-quoted shell word that reads back to the value.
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

// Reads the single-quoted shell words of `text` separated by single blanks, the way sh
// does: '...' is literal, \' outside quotes is a quote.
std::vector<std::string> ShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) Fail("unterminated quote in " + Quoted(text));
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      word += '\'';
      in_word = true;
      i += 2;
    } else if (c == ' ') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else {
      Fail("unquoted byte in " + Quoted(text));
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [source, value] = tavrind::fuzz::SplitAtNul(tavrind::fuzz::AsText(data, size));
  const BanEvent event{std::string(value), std::string(value), std::string(value),
                       std::string(value)};

  const CommandTemplate parsed = CommandTemplate::Parse("ban", source);
  if (parsed.ok()) {
    auto out = parsed.Execute(event);
    if (!out.ok() && out.error().message().rfind("template: ban:", 0) != 0) {
      Fail("unexpected execution error: " + out.error().message());
    }
  } else if (parsed.error().rfind("template: ban:", 0) != 0) {
    Fail("unexpected parse error: " + parsed.error());
  }

  static const CommandTemplate kFixed =
      CommandTemplate::Parse("fixed", "{{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}}");
  auto out = kFixed.Execute(event);
  if (!out.ok()) Fail("fixed template failed: " + out.error().message());
  const auto words = ShellWords(*out);
  if (words.size() != 4) Fail("value did not stay one word each: " + Quoted(*out));
  for (const auto& w : words) {
    if (w != value) Fail("word reads back as " + Quoted(w));
  }
  return 0;
}
