// Command templates: the small template language of ban and unban commands. A template is
// text with actions between "{{" and "}}". Supported actions:
//   {{.IP}} {{.JailName}} {{.LogLine}} {{.LogPath}}   one field of the BanEvent
//   {{.}}                                              the whole event, as {IP JailName LogLine
//   LogPath}
//   {{/* comment */}}                                  nothing
// "{{- " trims the white space before the action, " -}}" the white space after it.
// Every value an action inserts reaches the command as exactly the value, so that no byte
// of a log line can ever be read by the shell as syntax: outside quotes it becomes one
// single-quoted word; inside the template's own single or double quotes it is escaped for
// them (see quote_context.h). A placeholder whose quoting cannot be known for certain
// (inside a command substitution or a here-document, for example) fails parsing.
//
// Error texts follow the usual template engine's forms:
//   template: <name>:<line>: <description>                       (parsing)
//   template: <name>:<line>: {{.IP}} stands <where>, where its shell quoting cannot be
//   known for certain                                            (parsing)
//   template: <name>:<line>:<col>: executing "<name>" at <<action>>: <description>
// Lines count from 1. The column is the byte offset of the failing field reference within
// its line, counted from 0 (so "{{.ip}}" at the start of a line reports column 2), as the
// usual engine reports it.
//
// Pure values: a CommandTemplate is immutable after Parse and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "executor/quote_context.h"

namespace tavrind::executor {

class CommandTemplate {
 public:
  // Compiles `text` under `name` (the name appears in error texts). Fails softly: check ok().
  static CommandTemplate Parse(std::string_view name, std::string_view text);

  bool ok() const { return error_.empty(); }
  // The parse error; empty when ok().
  const std::string& error() const { return error_; }

  // Fills the template with the event's fields. Requires ok(). On error no partial output
  // is returned. A value in a comment must not hold a line feed, which would end the
  // comment. When `inserted_control` is not null, it tells whether an inserted value held
  // a control character (C0, DEL or C1).
  base::Result<std::string> Execute(const config::BanEvent& event,
                                    bool* inserted_control = nullptr) const;

  struct Placeholder {
    std::string action;  // the action's text: ".IP", "."
    QuoteContext context;
    std::string before;  // the template's text before it, each earlier placeholder as "_"
  };
  // The placeholders in order, with where each stands.
  std::vector<Placeholder> placeholders() const;

 private:
  struct Node {
    enum class Kind { kText, kDot, kField } kind;
    std::string text;                 // kText: the literal text; otherwise the action's text
    std::vector<std::string> fields;  // kField: .A.B.C -> {A, B, C}
    size_t offset = 0;                // where the field reference starts in the source
    QuoteContext context = QuoteContext::kOutside;  // kDot, kField: where the value goes
  };

  std::string name_;
  std::string source_;
  std::vector<Node> nodes_;
  std::string error_;
};

}  // namespace tavrind::executor
