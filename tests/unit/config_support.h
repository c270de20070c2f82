// Shared helpers of the configuration reading tests: reading a text into a fresh Config.
#pragma once

#include <string>

#include "config/config.h"
#include "config/decoder.h"

namespace tavrind::config {

// Reads text into `config`; the error message, or "" on success.
inline std::string Read(const std::string& text, Config& config) {
  base::Status err = ReadConfigText(text, config);
  return err.ok() ? "" : err.error().message();
}

// The error message of reading text into a fresh Config, or "".
inline std::string ReadError(const std::string& text) {
  Config config;
  return Read(text, config);
}

// A document with one jail whose key `key` has the value `value`, on line 3.
inline std::string JailWith(const std::string& key, const std::string& value) {
  return "jails:\n  - name: j\n    " + key + ": " + value + "\n";
}

}  // namespace tavrind::config
