// upgrade-pack: builds, shows, checks and unpacks router upgrade packages.

#include <string>
#include <vector>

#include "upgrade-pack/PackTool.h"

int main(int argc, char** argv) {
    return vexo::upgradePack::RunPackTool(std::vector<std::string>(argv + 1, argv + argc));
}
