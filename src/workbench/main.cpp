// tarvex-script: try parse and command scripts with the driver's own code,
// beside a running driver and without disturbing it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "common/json.hpp"
#include "workbench/capture.hpp"
#include "workbench/command_preview.hpp"
#include "workbench/config_check.hpp"
#include "workbench/parse_preview.hpp"
#include "workbench/session.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::workbench;

// Exit codes: kFailed when the work itself or opening the session or output fails, kUsage for
// wrong arguments and for input or script files that cannot be read.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One instance is bound to the options of all four subcommands. They can share it because exactly
// one subcommand is accepted per run.
struct Common {
  std::string project;
  std::string document;
  bool verbose = false;
};

void AddCommon(CLI::App& cmd, Common& c) {
  cmd.add_option("--project", c.project, "project id (as the driver's --project)");
  cmd.add_option("--config-document", c.document,
                 "a saved configuration document to use instead of fetching it from the platform");
  cmd.add_flag("-v,--verbose", c.verbose, "log what the driver's code does (standard error)");
}

// An empty optional means the reason has already been written to standard error, so callers just
// return kFailed.
std::optional<std::unique_ptr<Session>> OpenSession(const CLI::App& cmd, const Common& c) {
  SessionOptions o;
  // Asks whether the option was given, not whether its text is empty: without it the project stays
  // unset and is left to the session to determine.
  if (cmd.count("--project") > 0) o.project = c.project;
  o.documentFile = c.document;
  // The driver code's own lines (a script channel still connecting, a model
  // the configuration pass refused) only with -v: the output says what failed.
  o.logLevel = c.verbose ? spdlog::level::debug : spdlog::level::off;
  auto s = Session::Open(o);
  if (!s.ok()) {
    std::cerr << "tarvex-script: " << s.error().message() << '\n';
    return std::nullopt;
  }
  return std::move(s.value());
}

// An indent of -1 keeps the object on one line. With the replace handler, invalid UTF-8 from a
// message or script becomes a replacement character; the default handler would throw.
std::string Line(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarvex-script: capture CTWing messages, preview parse scripts and command requests"};
  // Exactly one subcommand must be present, which is why the code after the check, capture and
  // parse branches can take it to be command.
  app.require_subcommand(1);

  Common common;
  CaptureOptions capture;
  double seconds = 0;
  std::string output;
  auto* cap = app.add_subcommand("capture", "write copies of a model's next messages as JSON lines");
  AddCommon(*cap, common);
  cap->add_option("--model", capture.model, "model id")->required();
  cap->add_option("-n,--count", capture.count, "stop after this many messages");
  cap->add_option("-t,--seconds", seconds, "stop after this many seconds");
  cap->add_option("-o,--output", output, "file to write (default: standard output)");

  // scriptFile and asJson are bound by both parse and command; only the subcommand that was given
  // writes to them.
  std::string model, inputFile, message, topic, scriptFile;
  bool asJson = false;
  auto* parse = app.add_subcommand("parse", "run a parse script on recorded messages and show the points");
  AddCommon(*parse, common);
  parse->add_option("--model", model, "model id")->required();
  auto* inputOpt = parse->add_option("-i,--input", inputFile, "captured JSON lines, or one message (- for standard input)");
  auto* messageOpt = parse->add_option("-m,--message", message, "one CTWing message (JSON)");
  inputOpt->excludes(messageOpt);
  parse->add_option("--topic", topic, "topic for a message that carries none");
  parse->add_option("--script", scriptFile, "parse script file to run instead of the model's");
  parse->add_flag("--json", asJson, "JSON lines instead of a table");

  CommandOptions command;
  std::string valueText;
  auto* cmd = app.add_subcommand("command", "run a command script and show the signed AEP request");
  AddCommon(*cmd, common);
  cmd->add_option("--node", command.node, "node id")->required();
  cmd->add_option("--name", command.name, "command name")->required();
  cmd->add_option("--value", valueText, "the command's parameter value (JSON; other text is taken as a string)")
      ->required();
  cmd->add_option("--script", scriptFile, "command script file to run instead of the model's");
  cmd->add_flag("--send", command.send, "send the request to the AEP gateway");
  cmd->add_flag("--json", asJson, "one JSON object instead of text");

  auto* check = app.add_subcommand(
      "check", "check the configuration file and the configuration document as the driver would; exit 1 on a problem");
  AddCommon(*check, common);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the error text. Help yields 0; the library's various error codes are
    // all folded into kUsage.
    return app.exit(e) == 0 ? 0 : kUsage;
  }

  // Handled without OpenSession: CheckConfiguration loads the configuration itself, so it can list
  // problems instead of stopping at the first.
  if (check->parsed()) {
    CheckOptions o;
    if (check->count("--project") > 0) o.project = common.project;
    o.documentFile = common.document;
    return CheckConfiguration(o, std::cout) == 0 ? 0 : kFailed;
  }

  if (cap->parsed()) {
    // With neither limit given, the capture stops after 10 messages. With only a time, as in -t
    // 30, count stays 0 and the time alone ends it.
    if (capture.count == 0 && seconds <= 0) capture.count = 10;
    // Fractions of a second count down to the millisecond: 1.5 becomes 1500 ms.
    capture.duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    auto session = OpenSession(*cap, common);
    if (!session) return kFailed;
    std::ofstream file;
    if (!output.empty()) {
      // Opening truncates an existing file, so it happens only after the session is open; a
      // session that fails to open leaves an earlier capture intact.
      file.open(output, std::ios::binary | std::ios::trunc);
      if (!file) {
        std::cerr << "tarvex-script: cannot write " << output << '\n';
        return kFailed;
      }
    }
    Error err = Capture(**session, capture, output.empty() ? std::cout : file);
    if (err) {
      std::cerr << "tarvex-script: " << err.message() << '\n';
      return kFailed;
    }
    return 0;
  }

  if (parse->parsed()) {
    // The messages are read before the session is opened, so bad input is reported without loading
    // the configuration or fetching a document.
    std::vector<RecordedMessage> messages;
    // Tests for presence, so an empty --message is previewed as a message and does not fall
    // through to standard input.
    if (parse->count("--message") > 0) {
      messages.push_back(OneMessage(message, topic));
    } else {
      std::ifstream file;
      if (!inputFile.empty() && inputFile != "-") {
        file.open(inputFile, std::ios::binary);
        if (!file) {
          std::cerr << "tarvex-script: cannot read " << inputFile << '\n';
          return kUsage;
        }
      }
      // The file is open only if a name other than - was given; in the other cases the messages
      // come from standard input.
      auto read = ReadMessages(file.is_open() ? static_cast<std::istream&>(file) : std::cin, topic);
      if (!read.ok()) {
        std::cerr << "tarvex-script: " << read.error().message() << '\n';
        return kUsage;
      }
      messages = std::move(read.value());
    }
    auto session = OpenSession(*parse, common);
    if (!session) return kFailed;
    auto settings = (*session)->Model(model);
    if (!settings.ok()) {
      std::cerr << "tarvex-script: " << settings.error().message() << '\n';
      return kFailed;
    }
    // The model must exist even when --script replaces its parse script, because the lookup above
    // comes first.
    std::string script = settings->ParseHandle;
    if (!scriptFile.empty()) {
      auto text = ReadFileText(scriptFile);
      if (!text.ok()) {
        std::cerr << "tarvex-script: " << text.error().message() << '\n';
        return kUsage;
      }
      script = std::move(text.value());
    }
    bool allOk = true;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      MessagePreview p = PreviewMessage(**session, script, messages[i], i + 1);
      // A failed message does not stop the loop: the rest are still shown, and the exit code
      // reports that at least one failed.
      allOk = allOk && p.ok;
      if (asJson) {
        std::cout << Line(ToJson(p)) << '\n';
      } else {
        PrintTable(std::cout, p);
      }
      std::cout.flush();
    }
    return allOk ? 0 : kFailed;
  }

  // command
  auto parsedValue = json::Parse(valueText);
  // The text is tried as JSON first: 5 becomes a number and true a boolean, while open is not JSON
  // and becomes the string "open". To pass the digits 5 as a string, the argument itself needs
  // JSON quotes.
  command.value = parsedValue.ok() ? parsedValue.value() : nlohmann::json(valueText);
  if (!scriptFile.empty()) {
    auto text = ReadFileText(scriptFile);
    if (!text.ok()) {
      std::cerr << "tarvex-script: " << text.error().message() << '\n';
      return kUsage;
    }
    command.script = std::move(text.value());
  }
  auto session = OpenSession(*cmd, common);
  if (!session) return kFailed;
  CommandPreview p = PreviewCommand(**session, command);
  // The preview is printed even when it failed, because it holds the steps reached and the error;
  // only the exit code differs.
  if (asJson) {
    std::cout << Line(ToJson(p)) << '\n';
  } else {
    PrintCommand(std::cout, p);
  }
  return p.ok() ? 0 : kFailed;
}
