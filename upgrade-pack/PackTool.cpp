#include "upgrade-pack/PackTool.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include "upgrade-pack/PackageSigner.h"
#include "upgrade-pack/PackageWriter.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradePack {

namespace {

using upgradeFile::UpgradeFile;
namespace signature = upgradeFile::signature;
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
    "  keygen PRIVATE PUBLIC     make an Ed25519 key pair (PEM; PRIVATE is 0600)\n"
    "  sign PACKAGE --key PRIVATE\n"
    "                            sign a package, replacing a signature it has\n"
    "  create ... --sign-key PRIVATE     write the package signed\n"
    "  verify --key PUBLIC... FILE       exit 0 only when one of the keys signed it\n"
    "  info [--json] [--key PUBLIC]... FILE\n"
    "                            with the signature's state; --json for pipelines\n"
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
    if (option == "--key") {
        return command == "sign" || command == "verify" || command == "info";
    }
    return command == "create" &&
           (option == "--header" || option == "--file" || option == "--extraValue1" ||
            option == "--extraValue2" || option == "--sign-key");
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
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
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
        if (!ParseNumberOption(field, value, k16, number, problem))
            return false;
        fields.version = static_cast<uint16_t>(number);
    } else if (field == "upgradeName") {
        fields.upgradeName = value;
    } else if (field == "releaseName") {
        fields.releaseName = value;
    } else if (field == "fileDate") {
        fields.fileDate = value;
    } else if (field == "upgradeId") {
        if (!ParseNumberOption(field, value, k32, number, problem))
            return false;
        fields.upgradeId = static_cast<uint32_t>(number);
    } else if (field == "extraText1") {
        fields.extraText1 = value;
    } else if (field == "extraText2") {
        fields.extraText2 = value;
    } else if (field == "extraValue") {
        if (!ParseNumberOption(field, value, k32, number, problem))
            return false;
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
    std::string signingKeyPath;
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
        } else if (option == "--sign-key") {
            if (!signingKeyPath.empty()) {
                return Usage("--sign-key is given twice");
            }
            signingKeyPath = argument;
        } else {
            return Usage("unknown option \"" + option + "\"");
        }
    }
    if (files.empty()) {
        return Usage("a package needs at least one inner file");
    }
    std::string errorMessage;
    SigningKey key;
    if (!signingKeyPath.empty() && !key.Read(signingKeyPath, errorMessage)) {
        return Fail("upgrade-pack: " + errorMessage);
    }
    if (!WritePackage(output, fields, files, errorMessage,
                      signingKeyPath.empty() ? nullptr : &key)) {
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

// The options of info, verify and sign, and the files named beside them.
struct CheckArguments {
    std::vector<std::string> keys;
    bool json = false;
    std::vector<std::string> files;
};

bool SplitCheckArguments(const std::string& command, const std::vector<std::string>& args,
                         CheckArguments& parsed, std::string& problem) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key") {
            if (i + 1 >= args.size()) {
                problem = "--key needs a value";
                return false;
            }
            parsed.keys.push_back(args[++i]);
        } else if (args[i] == "--json" && command == "info") {
            parsed.json = true;
        } else {
            parsed.files.push_back(args[i]);
        }
    }
    return true;
}

bool ReadKeys(const std::vector<std::string>& paths, std::vector<signature::PublicKey>& keys,
              std::string& errorMessage) {
    for (const std::string& path : paths) {
        if (!ReadPublicKeys(path, keys, errorMessage)) {
            return false;
        }
    }
    return true;
}

// What info and verify know about a package's signature.
struct SignatureState {
    bool trailer = false;  // a trailer of this format ends the file
    bool checked = false;  // keys were given and the package is valid
    signature::Verdict verdict = signature::Verdict::NotSigned;
    signature::KeyId keyId{};
};

SignatureState StateOf(const UpgradeFile& reader, const std::vector<signature::PublicKey>& keys,
                       bool keysGiven) {
    SignatureState state;
    signature::Trailer trailer;
    state.trailer = reader.Valid() && signature::ParseTrailer(reader.Tail(), trailer);
    if (state.trailer) {
        state.keyId = trailer.keyId;
    }
    if (keysGiven && reader.Valid()) {
        state.checked = true;
        state.verdict = signature::CheckSignature(reader, keys, state.keyId);
    }
    return state;
}

std::string SignatureLine(const SignatureState& state) {
    if (state.checked) {
        return state.verdict == signature::Verdict::SignatureMismatch
                   ? "signature does not match key " + signature::Hex(state.keyId)
                   : signature::Describe(state.verdict, state.keyId);
    }
    if (state.trailer) {
        return "key " + signature::Hex(state.keyId) + ", not checked (give --key PUBLIC)";
    }
    return "not signed (other bytes follow the package)";
}

// A JSON string of bytes taken as they are stored: each byte outside
// printable ASCII is written as the code point of the same value.
std::string Json(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            quoted.push_back(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
            quoted += escape;
        }
    }
    return quoted + "\"";
}

std::string TrimmedName(const std::string& name) {
    return name.substr(0, name.find_last_not_of('\0') + 1);
}

std::string JsonState(const SignatureState& state) {
    if (!state.checked) {
        return state.trailer ? "not checked" : "not signed";
    }
    switch (state.verdict) {
        case signature::Verdict::Verified:
            return "verified";
        case signature::Verdict::NotSigned:
            return "not signed";
        case signature::Verdict::UnknownKey:
            return "unknown key";
        case signature::Verdict::SignatureMismatch:
            return "signature does not match";
    }
    return "not signed";
}

// The reader's text, with the header's own where the header was rejected.
std::string FailureText(const UpgradeFile& reader) {
    const std::string& headerError = reader.Header().ErrorMessage();
    const bool headerRejected = !reader.Header().HeaderValid() && !headerError.empty();
    return reader.ErrorMessage() + (headerRejected ? ": " + headerError : "");
}

void PrintJson(const UpgradeFile& reader, const SignatureState& state) {
    const upgradeFile::UpgradeFileInformation& header = reader.Header();
    std::ostringstream out;
    out << "{\n  \"file\": " << Json(reader.Path())
        << ",\n  \"valid\": " << (reader.Valid() ? "true" : "false")
        << ",\n  \"error\": " << (reader.Valid() ? "null" : Json(FailureText(reader)))
        << ",\n  \"header\": ";
    if (header.HeaderValid()) {
        out << "{\"version\": " << header.Version()
            << ", \"upgradeName\": " << Json(header.UpgradeName())
            << ", \"releaseName\": " << Json(header.ReleaseName())
            << ", \"fileDate\": " << Json(header.FileDate())
            << ", \"upgradeId\": " << header.UpgradeId()
            << ", \"extraText1\": " << Json(header.ExtraText1())
            << ", \"extraText2\": " << Json(header.ExtraText2())
            << ", \"extraValue\": " << header.ExtraValue()
            << ", \"fileSize\": " << header.FileSize() << ", \"headerMd5\": \""
            << Hex(header.HeaderMd5()) << "\"}";
    } else {
        out << "null";
    }
    out << ",\n  \"innerFiles\": [";
    const char* separator = "\n    ";
    for (uint32_t i = 0; i < reader.InnerFileCount(); ++i) {
        const upgradeFile::InnerFileInformation& inner = reader.InnerFileAt(i).Information();
        out << separator << "{\"index\": " << i << ", \"name\": " << Json(TrimmedName(inner.Name()))
            << ", \"size\": " << inner.FileSize() << ", \"offset\": " << reader.ContentOffset(i)
            << ", \"extraValue1\": " << inner.ExtraValue1()
            << ", \"extraValue2\": " << inner.ExtraValue2() << ", \"md5\": \""
            << Hex(inner.FileMd5()) << "\", \"digest\": \"ok\"}";
        separator = ",\n    ";
    }
    // Where the chain breaks, the reader's text is that inner file's state.
    const bool broken = header.HeaderValid() && !reader.Valid();
    if (broken) {
        out << separator << "{\"index\": " << reader.InnerFileCount()
            << ", \"digest\": " << Json(reader.ErrorMessage()) << "}";
    }
    out << (reader.InnerFileCount() > 0 || broken ? "\n  ]" : "]") << ",\n  \"meaningfulLength\": ";
    if (reader.Valid()) {
        out << reader.MeaningfulLength();
    } else {
        out << "null";
    }
    const bool keyKnown =
        state.trailer || (state.checked && state.verdict != signature::Verdict::NotSigned);
    out << ",\n  \"signature\": {\"state\": \"" << JsonState(state) << "\", \"keyId\": "
        << (keyKnown ? "\"" + signature::Hex(state.keyId) + "\"" : std::string("null")) << "}\n}\n";
    std::cout << out.str() << std::flush;
}

int Info(const CheckArguments& args) {
    std::vector<signature::PublicKey> keys;
    std::string errorMessage;
    if (!ReadKeys(args.keys, keys, errorMessage)) {
        return Fail("upgrade-pack: " + errorMessage);
    }
    UpgradeFile reader(args.files[0]);
    reader.TakeSignatureData();
    const bool valid = reader.ParseFile();
    const SignatureState state = StateOf(reader, keys, !args.keys.empty());
    if (args.json) {
        PrintJson(reader, state);
        return valid ? kSuccess : kFailure;
    }
    const upgradeFile::UpgradeFileInformation& header = reader.Header();
    if (!header.HeaderValid()) {
        return Fail(FailureText(reader));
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
        out << "inner file " << i << ": name \"" << Printable(TrimmedName(inner.Name()))
            << "\", size " << inner.FileSize() << ", offset " << reader.ContentOffset(i)
            << ", extraValue1 " << inner.ExtraValue1() << ", extraValue2 " << inner.ExtraValue2()
            << ", md5 " << Hex(inner.FileMd5()) << ", digest ok\n";
    }
    if (!valid) {
        out << "inner file " << reader.InnerFileCount() << ": " << reader.ErrorMessage() << "\n";
    } else if (state.checked || !reader.Tail().empty()) {
        // A package with nothing after its chain is not signed; its listing
        // stays as it always was.
        out << "signature: " << SignatureLine(state) << "\n";
    }
    std::cout << out.str() << std::flush;
    return valid ? kSuccess : kFailure;
}

int Verify(const CheckArguments& args) {
    std::vector<signature::PublicKey> keys;
    std::string errorMessage;
    if (!ReadKeys(args.keys, keys, errorMessage)) {
        return Fail("upgrade-pack: " + errorMessage);
    }
    UpgradeFile reader(args.files[0]);
    if (!keys.empty()) {
        reader.TakeSignatureData();
    }
    if (!reader.ParseFile()) {
        return Fail(reader.ErrorMessage());
    }
    if (!keys.empty()) {
        signature::KeyId keyId{};
        const signature::Verdict verdict = signature::CheckSignature(reader, keys, keyId);
        if (verdict != signature::Verdict::Verified) {
            return Fail(signature::Describe(verdict, keyId));
        }
    }
    return kSuccess;
}

int Sign(const CheckArguments& args) {
    SigningKey key;
    std::string errorMessage;
    if (!key.Read(args.keys[0], errorMessage) || !SignPackage(args.files[0], key, errorMessage)) {
        return Fail("upgrade-pack: " + errorMessage);
    }
    return kSuccess;
}

int Keygen(const std::string& privatePath, const std::string& publicPath) {
    std::string errorMessage;
    if (!GenerateKeyPair(privatePath, publicPath, errorMessage)) {
        return Fail("upgrade-pack: " + errorMessage);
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
    if (command == "info" || command == "verify" || command == "sign") {
        CheckArguments parsed;
        std::string problem;
        if (!SplitCheckArguments(command, rest, parsed, problem)) {
            return Usage(problem);
        }
        if (parsed.files.size() != 1) {
            return Usage("wrong number of arguments for " + command);
        }
        if (command == "info") {
            return Info(parsed);
        }
        if (command == "verify") {
            return Verify(parsed);
        }
        if (parsed.keys.size() != 1) {
            return Usage("sign takes one --key PRIVATE");
        }
        return Sign(parsed);
    }
    if (command == "extract" && rest.size() == 3) {
        return Extract(rest[0], rest[1], rest[2]);
    }
    if (command == "keygen" && rest.size() == 2) {
        return Keygen(rest[0], rest[1]);
    }
    if (command == "extract" || command == "keygen") {
        return Usage("wrong number of arguments for " + command);
    }
    return Usage("unknown command \"" + command + "\"");
}

}  // namespace vexo::upgradePack
