#include "upgrade-pack/PackTool.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include "upgrade-pack/PackageWriter.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradePack {

namespace {

using upgradeFile::UpgradeFile;
using upgrader::utils::SetUpgradeLogDestination;
using upgrader::utils::UpgradeLogDestination;

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: upgrade-pack [-q|--quiet] COMMAND ...\n"
    "  create OUT [--header FIELD=VALUE]... --file NAME=PATH [--extraValue1 N] [--extraValue2 N]\n"
    "         [--file NAME=PATH ...]...\n"
    "      write a package; FIELD is version, upgradeName, releaseName, fileDate,\n"
    "      upgradeId, extraText1, extraText2 or extraValue (unset fields are empty or 0);\n"
    "      the inner files are numbered from 0 in the order given\n"
    "  info FILE                 show the header fields and every inner file\n"
    "  verify FILE               exit 0 when the router would accept the package\n"
    "  extract FILE INDEX DEST   copy the content of inner file INDEX to DEST\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. The lines the router's reader\n"
    "logs go to standard error; -q drops them. -q, -h|--help and --version may\n"
    "stand before or after the command.\n";
constexpr const char* kVersion = "upgrade-pack " VEXO_PROJECT_VERSION "\n";

// The options that take no value; they may stand anywhere among the
// command's arguments, except in the place of an option's value.
struct Flags {
    bool quiet = false;
    bool help = false;
    bool version = false;
};

bool TakeFlag(const std::string& arg, Flags& flags) {
    if (arg == "-q" || arg == "--quiet") {
        flags.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
        flags.help = true;
    } else if (arg == "--version") {
        flags.version = true;
    } else {
        return false;
    }
    return true;
}

bool TakesValue(const std::string& command, const std::string& option) {
    return command == "create" && (option == "--header" || option == "--file" ||
                                   option == "--extraValue1" || option == "--extraValue2");
}

int Usage(const std::string& problem) {
    std::cerr << "upgrade-pack: " << problem << "\n" << kUsage;
    return kUsageError;
}

int Fail(const std::string& message) {
    std::cerr << message << "\n";
    return kFailure;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal or 0x-prefixed hexadecimal, no sign, no spaces, at most max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hex ? 16 : 10;
    const size_t start = hex ? 2 : 0;
    if (text.size() == start) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return false;
        }
        if (result > (max - static_cast<unsigned>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<unsigned>(digit);
    }
    value = result;
    return true;
}

bool ParseNumberOption(const std::string& label, const std::string& text, uint64_t max,
                       uint64_t& value, std::string& problem) {
    if (!ParseNumber(text, max, value)) {
        problem = label + " \"" + text + "\" is not a number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

bool SplitAssignment(const std::string& text, std::string& key, std::string& value) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    key = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

bool SetHeaderField(HeaderFields& fields, const std::string& field, const std::string& value,
                    std::string& problem) {
    constexpr uint64_t k16 = std::numeric_limits<uint16_t>::max();
    constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
    uint64_t number = 0;
    if (field == "version") {
        if (!ParseNumberOption(field, value, k16, number, problem)) return false;
        fields.version = static_cast<uint16_t>(number);
    } else if (field == "upgradeName") {
        fields.upgradeName = value;
    } else if (field == "releaseName") {
        fields.releaseName = value;
    } else if (field == "fileDate") {
        fields.fileDate = value;
    } else if (field == "upgradeId") {
        if (!ParseNumberOption(field, value, k32, number, problem)) return false;
        fields.upgradeId = static_cast<uint32_t>(number);
    } else if (field == "extraText1") {
        fields.extraText1 = value;
    } else if (field == "extraText2") {
        fields.extraText2 = value;
    } else if (field == "extraValue") {
        if (!ParseNumberOption(field, value, k32, number, problem)) return false;
        fields.extraValue = static_cast<uint32_t>(number);
    } else {
        problem = "unknown header field \"" + field + "\"";
        return false;
    }
    return true;
}

int Create(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Usage("create needs the package to write");
    }
    const std::string& output = args[0];
    HeaderFields fields;
    std::vector<InnerFileSource> files;
    std::vector<std::string> seenFields;
    std::string problem;
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) {
            return Usage(option + " needs a value");
        }
        const std::string& argument = args[i + 1];
        std::string key;
        std::string value;
        if (option == "--header") {
            if (!SplitAssignment(argument, key, value)) {
                return Usage("--header takes FIELD=VALUE, not \"" + argument + "\"");
            }
            for (const std::string& seen : seenFields) {
                if (seen == key) {
                    return Usage("header field " + key + " is given twice");
                }
            }
            seenFields.push_back(key);
            if (!SetHeaderField(fields, key, value, problem)) {
                return Usage(problem);
            }
        } else if (option == "--file") {
            if (!SplitAssignment(argument, key, value) || value.empty()) {
                return Usage("--file takes NAME=PATH, not \"" + argument + "\"");
            }
            files.push_back({key, value, 0, 0});
        } else if (option == "--extraValue1" || option == "--extraValue2") {
            if (files.empty()) {
                return Usage(option + " must follow the --file it belongs to");
            }
            uint64_t number = 0;
            if (!ParseNumberOption(option.substr(2), argument, std::numeric_limits<uint32_t>::max(),
                                   number, problem)) {
                return Usage(problem);
            }
            uint32_t& target =
                option == "--extraValue1" ? files.back().extraValue1 : files.back().extraValue2;
            target = static_cast<uint32_t>(number);
        } else {
            return Usage("unknown option \"" + option + "\"");
        }
    }
    if (files.empty()) {
        return Usage("a package needs at least one inner file");
    }
    std::string errorMessage;
    if (!WritePackage(output, fields, files, errorMessage)) {
        return Fail("upgrade-pack: " + errorMessage);
    }
    return kSuccess;
}

// Texts are shown as they are stored, with unprintable bytes escaped.
std::string Printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            shown.push_back(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
            shown += escape;
        }
    }
    return shown;
}

template <typename Digest>
std::string Hex(const Digest& digest) {
    std::string text;
    for (const uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

int Info(const std::string& file) {
    UpgradeFile reader(file);
    const bool valid = reader.ParseFile();
    const upgradeFile::UpgradeFileInformation& header = reader.Header();
    if (!header.HeaderValid()) {
        const bool headerRejected = !header.ErrorMessage().empty();
        return Fail(reader.ErrorMessage() + (headerRejected ? ": " + header.ErrorMessage() : ""));
    }
    std::ostringstream out;
    out << "version: " << header.Version() << "\n"
        << "upgradeName: \"" << Printable(header.UpgradeName()) << "\"\n"
        << "releaseName: \"" << Printable(header.ReleaseName()) << "\"\n"
        << "fileDate: \"" << Printable(header.FileDate()) << "\"\n"
        << "upgradeId: " << header.UpgradeId() << "\n"
        << "extraText1: \"" << Printable(header.ExtraText1()) << "\"\n"
        << "extraText2: \"" << Printable(header.ExtraText2()) << "\"\n"
        << "extraValue: " << header.ExtraValue() << "\n"
        << "fileSize: " << header.FileSize() << "\n"
        << "headerMd5: " << Hex(header.HeaderMd5()) << "\n";
    for (uint32_t i = 0; i < reader.InnerFileCount(); ++i) {
        const upgradeFile::InnerFileInformation& inner = reader.InnerFileAt(i).Information();
        const std::string& name = inner.Name();
        out << "inner file " << i << ": name \""
            << Printable(name.substr(0, name.find_last_not_of('\0') + 1)) << "\", size "
            << inner.FileSize() << ", offset " << reader.ContentOffset(i) << ", extraValue1 "
            << inner.ExtraValue1() << ", extraValue2 " << inner.ExtraValue2() << ", md5 "
            << Hex(inner.FileMd5()) << ", digest ok\n";
    }
    if (!valid) {
        out << "inner file " << reader.InnerFileCount() << ": " << reader.ErrorMessage() << "\n";
    }
    std::cout << out.str() << std::flush;
    return valid ? kSuccess : kFailure;
}

int Verify(const std::string& file) {
    UpgradeFile reader(file);
    if (!reader.ParseFile()) {
        return Fail(reader.ErrorMessage());
    }
    return kSuccess;
}

int Extract(const std::string& file, const std::string& indexText, const std::string& destination) {
    uint64_t index = 0;
    if (!ParseNumber(indexText, std::numeric_limits<uint32_t>::max(), index)) {
        return Usage("INDEX \"" + indexText + "\" is not a number");
    }
    UpgradeFile reader(file);
    if (!reader.ParseFile()) {
        return Fail(reader.ErrorMessage());
    }
    if (!reader.ExtractFile(static_cast<uint32_t>(index), destination)) {
        return Fail(reader.ErrorMessage());
    }
    return kSuccess;
}

}  // namespace

int RunPackTool(const std::vector<std::string>& args) {
    Flags flags;
    size_t first = 0;
    while (first < args.size() && TakeFlag(args[first], flags)) {
        ++first;
    }
    std::string command;
    std::vector<std::string> rest;
    if (first < args.size()) {
        command = args[first];
        for (size_t i = first + 1; i < args.size(); ++i) {
            if (TakesValue(command, args[i]) && i + 1 < args.size()) {
                rest.push_back(args[i]);
                rest.push_back(args[++i]);
            } else if (!TakeFlag(args[i], flags)) {
                rest.push_back(args[i]);
            }
        }
    }
    // Set before any reader runs: on a workstation the upgrade log file is
    // not ours to write.
    SetUpgradeLogDestination(flags.quiet ? UpgradeLogDestination::Discard
                                         : UpgradeLogDestination::StandardError);

    if (flags.help) {
        std::cout << kUsage;
        return kSuccess;
    }
    if (flags.version) {
        std::cout << kVersion;
        return kSuccess;
    }
    if (command.empty()) {
        return Usage("no command given");
    }
    if (command == "create") {
        return Create(rest);
    }
    if (command == "info" && rest.size() == 1) {
        return Info(rest[0]);
    }
    if (command == "verify" && rest.size() == 1) {
        return Verify(rest[0]);
    }
    if (command == "extract" && rest.size() == 3) {
        return Extract(rest[0], rest[1], rest[2]);
    }
    if (command == "info" || command == "verify" || command == "extract") {
        return Usage("wrong number of arguments for " + command);
    }
    return Usage("unknown command \"" + command + "\"");
}

}  // namespace vexo::upgradePack
