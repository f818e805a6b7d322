/*
 * Parses the command line into either a config path or, when the path is empty (nullopt), the
 * status to exit with: 0 after help, 2 after a bad command line.
 */
#include "zendrovad/daemon.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace zendrovad {

CliOutcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app("zendrovad: distributed object storage node", "zendrova_server");
    std::string config;
    app.add_option("--config", config,
                   "Path to the TOML config file describing this node and its peers")
        ->required()
        ->type_name("CONFIG")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    try {
        // CallForHelp derives from ParseError, so its handler has to come first.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return CliOutcome{std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n" << app.help();
        return CliOutcome{std::nullopt, 2};
    }
    return CliOutcome{std::move(config), 0};
}

}  // namespace zendrovad
