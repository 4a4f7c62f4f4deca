/*
 * Measures text in terminal columns, and uses that measure to align tables and cut long cells.
 * DisplayWidth decodes UTF-8 and counts one or two columns per character; Table::Print and
 * CellText both rely on it. The number and JSON helpers also give a text for values such as NaN.
 */
#include "workbench/output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/json.hpp"
#include "common/log_text.hpp"

namespace tarvex::workbench {
namespace {

bool Wide(uint32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7A3) ||
         (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x20000 && r <= 0x3FFFD);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    const std::size_t n = json::DecodeRune(text, i, &rune);
    // Zero means nothing could be decoded; stepping one byte keeps the loop moving.
    i += n == 0 ? 1 : n;
    width += Wide(rune) ? 2 : 1;
  }
  return width;
}

void Table::Print(std::ostream& out, std::string_view indent) const {
  std::vector<std::size_t> widths;
  // Rows may differ in length, so the widths grow to the longest row.
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  for (const auto& row : rows_) {
    std::string line(indent);
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // A cell 3 wide in a column 5 wide gets 5 - 3 + 2 = 4 spaces.
      if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

std::string NumberText(const std::optional<double>& v) {
  if (!v) return "-";
  if (!std::isfinite(*v)) return *v != *v ? "NaN" : (*v > 0 ? "+Inf" : "-Inf");
  std::string s;
  json::AppendDouble(s, *v);
  return s;
}

std::string JsonText(const nlohmann::json& v) {
  auto checked = json::EncodeChecked(v);
  if (checked.ok()) return checked.value();
  // NaN and the like have no JSON form; show what they are.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CellText(std::string_view text, std::size_t max) {
  // Escaped first, because escaping lengthens the text and the limit applies to what is shown.
  std::string out = EscapeForLog(std::string(text));
  if (DisplayWidth(out) <= max) return out;
  std::string cut;
  for (std::size_t i = 0; i < out.size();) {
    uint32_t rune = 0;
    std::size_t n = json::DecodeRune(out, i, &rune);
    if (n == 0) n = 1;
    // Leaves three columns for the dots: with max 80 the text stops at 77. The subtraction is
    // unsigned, so max must be at least 3.
    if (DisplayWidth(cut) + (Wide(rune) ? 2 : 1) > max - 3) break;
    cut.append(out, i, n);
    i += n;
  }
  return cut + "...";
}

}  // namespace tarvex::workbench
