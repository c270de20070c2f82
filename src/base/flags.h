// Command-line flags in the conventions administrators know from Go programs: -name or
// --name; a value joined with '=' or, for text flags, as the next argument; boolean flags
// take no next argument (-json, -json=false); parsing stops at the first non-option (a lone
// "-" included) or after "--", which is consumed; -h and -help ask for the usage unless a
// flag of that name exists. Messages and the usage layout are those of Go's flag package.
// A FlagSet is used by one thread, at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrind::base {

class FlagSet {
 public:
  // `program` names the program in "Usage of <program>:".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text flag; its default is the current value of *target.
  void String(std::string name, std::string* target, std::string usage);
  // Registers a boolean flag; its default is the current value of *target.
  void Bool(std::string name, bool* target, std::string usage);

  struct Outcome {
    enum class Kind { kOk, kHelp, kError };
    Kind kind = Kind::kOk;
    // kHelp and kError: what to print on standard error (the message, if any, then the
    // usage). kOk: empty.
    std::string stderr_text;
    int exit_status = 0;            // 0 for kOk and kHelp, 2 for kError
    std::vector<std::string> rest;  // kOk: the arguments after the flags
    // The names of the flags given on the command line, each once, in the order of their
    // first appearance; a flag left at its default is not among them.
    std::vector<std::string> given;

    // Whether the flag `name` was given (with any value, its default included).
    bool Given(std::string_view name) const;
  };

  // Parses `args`, whose first element is the program name. Later flags overwrite earlier
  // ones. Targets of flags seen are set even when a later argument fails.
  Outcome Parse(const std::vector<std::string>& args);

  // "Usage of <program>:\n" and one entry per flag in name order, e.g.
  // "  -config string\n    \tPath to configuration file (default \"/etc/x.yaml\")\n".
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
    std::string default_text;  // the default as Go prints it
  };
  const Flag* Find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace tavrind::base
