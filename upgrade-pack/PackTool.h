// The package tool: its command line read, then its command carried out.
#pragma once

#include <string>
#include <vector>

namespace vexo::upgradePack {

// Runs the tool with its arguments (without the program name) and returns its
// exit status: 0 on success, 1 when a command fails, 2 for a usage error. The
// reader's log lines go to standard error, or nowhere with -q; the tool never
// writes the router's upgrade log file.
int RunPackTool(const std::vector<std::string>& args);

}  // namespace vexo::upgradePack
