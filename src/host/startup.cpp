#include "host/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/loggers.hpp"

namespace tarvex::host {

void LoadConfiguration(int argc, char** argv, ConfigStore& store, const std::string& etc_dir) {
  CLI::App cli{"Tarvex驱动", argc > 0 ? argv[0] : "tarvex"};
  cli.set_help_flag();  // a help request is a parse error like any other
  std::string project = "default";
  auto* opt = cli.add_option("--project", project, "项目id");
  // "--project=" names an empty project; the parser would call that a missing value.
  std::vector<std::string> args;
  bool empty_project = false;
  for (int i = argc - 1; i >= 1; --i) {
    std::string a = argv[i];
    if (a == "--project=") {
      empty_project = true;
      continue;
    }
    args.push_back(a);
  }
  try {
    cli.parse(args);
  } catch (const CLI::ParseError& e) {
    std::string text = e.what();
    if (text.empty()) text = cli.help();
    std::cout << text << "\n" << cli.help() << std::flush;
    std::_Exit(2);
  }

  InstallDefaults(store);
  if (opt->count() > 0) {
    store.SetFlag("project", project);
  } else if (empty_project) {
    store.SetFlag("project", "");
  }
  store.SetDefault("project", "default");

  auto file = ReadConfigFile(etc_dir);
  if (!file.ok()) Fatal(*StandardLogger(), "读取配置, " + file.error().message());
  store.SetFile(file.value());
}

void PrintBanner() {
  std::cout << "版本: " << " " << VERSION << "\n";
  std::cout << "map[serviceName:" << kDisplayName << "] 启动...\n" << std::flush;
}

}  // namespace tarvex::host
