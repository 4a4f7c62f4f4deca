#include "host/config/startup.hpp"

#include <iostream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/log_text.hpp"
#include "host/lifecycle/exit_now.hpp"
#include "host/observe/host_metrics.hpp"
#include "host/observe/loggers.hpp"

namespace tarvex::host {

void LoadConfiguration(int argc, char** argv, ConfigStore& store, const std::function<void(ConfigStore&)>& declare,
                       const std::string& etc_dir) {
  CLI::App cli{"Tarvex驱动: CTWing设备接入平台 (man tarvex)", argc > 0 ? argv[0] : "tarvex"};
  // --help and --version answer and end with status 0; -h and every other
  // unknown argument stay command-line errors.
  cli.set_help_flag("--help", "显示帮助并退出");
  cli.set_version_flag("--version", std::string("tarvex ") + Version() + " (" + GitCommit() + ")", "显示版本并退出");
  std::string project = "default";
  // A repeated flag takes its last value.
  auto* opt = cli.add_option("--project", project, "项目id")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Arguments that are no flag are allowed and not used.
  std::vector<std::string> unused;
  cli.add_option("args", unused)->group("");
  // The parser takes the arguments last first. "--project=" names an empty
  // project, which the parser would call a missing value: it is handed on as
  // "--project" with an empty value, in its place among the others.
  int end_of_flags = argc;  // after "--" every argument is a plain one
  for (int i = 1; i < argc && end_of_flags == argc; ++i) {
    if (std::string_view(argv[i]) == "--") end_of_flags = i;
  }
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string a = argv[i];
    if (a == "--project=" && i < end_of_flags) {
      args.emplace_back();
      args.emplace_back("--project");
      continue;
    }
    args.push_back(std::move(a));
  }
  try {
    cli.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help() << std::flush;
    ExitNow(0);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    ExitNow(0);
  } catch (const CLI::ParseError& e) {
    std::string text = e.what();
    if (text.empty()) text = cli.help();
    std::cout << text << "\n" << cli.help() << std::flush;
    ExitNow(2);
  }

  declare(store);
  if (opt->count() > 0) store.SetFlag("project", project);
  store.SetDefault("project", "default");

  auto file = ReadConfigFile(etc_dir);
  if (!file.ok()) Fatal(*StandardLogger(), "读取配置, " + file.error().message());
  store.SetFile(file.value());
  // Before any further line, so that every line of the process has one form.
  auto format = ParseLogFormat(store.GetString("log.format"));
  if (!format.ok()) {
    StandardLogger()->error("读取配置, " + format.error().message());
    ExitNow(2);
  }
  UseStandardLogFormat(format.value());
  // A misspelt key would silently leave its default in force.
  for (const auto& unknown : store.UnknownFileKeys()) {
    std::string line = "未知的配置项 " + EscapeForLog(unknown.key);
    if (!unknown.suggestion.empty()) line += ", 是否应为 " + unknown.suggestion;
    StandardLogger()->warn(line);
  }
  // Only one of them is read: the other may be the one meant.
  for (const auto& twice : store.DuplicateFileKeys()) StandardLogger()->warn("重复的配置项 " + EscapeForLog(twice));
}

void PrintBanner(LogFormat format) {
  const std::string version = std::string("版本: ") + " " + Version();
  const std::string service = std::string("map[serviceName:") + kDisplayName + "] 启动...";
  if (format == LogFormat::kJson) {
    // As entries of their own, so that standard output stays one object per line.
    auto banner = NewLogger("info", LogFormat::kJson, "banner");
    banner->info(version);
    banner->info(service);
    return;
  }
  std::cout << version << "\n";
  std::cout << service << "\n" << std::flush;
}

}  // namespace tarvex::host
