// The package tool's command line: what it asks for, read apart from doing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade-pack/PackageWriter.h"

namespace vexo::upgradePack {

enum class Command { Help, Version, Create, Info, Verify, Extract, Keygen, Sign };

// One run's request; each command reads only the members it takes.
struct Invocation {
    Command command = Command::Help;
    // The command as given (also with --help, and after a usage error), for
    // its usage.
    std::string commandName;
    bool quiet = false;
    // The package that info, verify, extract and sign read, or create writes.
    std::string package;
    // --key: the public keys of info and verify, the private key of sign.
    std::vector<std::string> keys;
    bool json = false;        // info --json
    bool formatOnly = false;  // verify --format-only
    // verify and info with --key: the security counter of the router asked
    // about (--min-security-counter); 0 refuses no counter.
    uint64_t minSecurityCounter = 0;
    // sign, and create with --sign-key: --trailer-format, --security-counter
    TrailerChoice trailer;
    // create
    HeaderFields header;
    std::vector<InnerFileSource> files;
    std::string signingKey;
    // extract
    uint32_t index = 0;
    std::string destination;
    // keygen
    std::string privateKey;
    std::string publicKey;
};

// The usage of the named command, or the tool's usage of every command for
// no command or an unknown one.
std::string UsageOf(const std::string& command);

// Reads the arguments (without the program name) into invocation. False for
// a usage error, with problem saying what is wrong.
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& args, Invocation& invocation,
                                  std::string& problem);

}  // namespace vexo::upgradePack
