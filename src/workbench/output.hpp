#pragma once
// Text output of the workbench: aligned tables for people, and the value texts
// both forms share.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::workbench {

// Rows of cells printed in columns wide enough for every cell. Widths count
// East Asian wide characters as two columns, so tag names line up too.
class Table {
 public:
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }
  void Print(std::ostream& out, std::string_view indent = "") const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Terminal columns the UTF-8 text takes.
std::size_t DisplayWidth(std::string_view text);

// A number as the published messages write it; "-" when there is none.
std::string NumberText(const std::optional<double>& v);

// A JSON value as compact text, whatever it holds (invalid UTF-8 replaced).
std::string JsonText(const nlohmann::json& v);

// Text for one table cell: control characters escaped, long texts cut.
std::string CellText(std::string_view text, std::size_t max = 80);

}  // namespace tarvex::workbench
