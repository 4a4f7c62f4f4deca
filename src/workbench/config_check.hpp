#pragma once
// `tarvex-script check`: the configuration file checked as the start checks it,
// and the configuration document (fetched as the driver fetches it, or a saved
// one) run through the configuration pass's checks. Every problem is listed,
// not only the first.
#include <optional>
#include <ostream>
#include <string>

namespace tarvex::workbench {

struct CheckOptions {
  std::optional<std::string> project;  // --project
  std::string documentFile;            // a saved configuration document; empty: fetch it
  std::string etcDir = "./etc/";
};

// Writes one line per problem and a summary to out; the number of problems.
int CheckConfiguration(const CheckOptions& options, std::ostream& out);

}  // namespace tarvex::workbench
