// Aligned plain-text tables for terminal output. Pure values; one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "base/quote.h"

namespace tavrind::check {

class Table {
 public:
  // `right` marks the columns to align to the right (numbers); missing entries mean left.
  explicit Table(std::vector<bool> right = {}) : right_(std::move(right)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  // Each row on one line, prefixed by `indent`, columns two blanks apart, widths counted in
  // characters (UTF-8 aware), no trailing blanks.
  std::string Render(const std::string& indent = "") const;

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

// Text that is safe to print on one terminal line (base::Printable).
using base::Printable;

}  // namespace tavrind::check
