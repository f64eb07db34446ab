/*
 * Each command runs as one function that turns an Invocation into an exit status, and RunCommand
 * picks the function. Results go to standard output through Print and failures to standard error
 * through Fail, so the two streams never mix. Info and Verify share Examine, which opens and
 * parses the package once and returns a PackageReport; they differ in how they word it and in what
 * they count as failure. Create, Sign and Extract first have PlaceOutput settle a target path,
 * then hand that target to the function that writes it. Nothing is kept between runs: keys,
 * descriptors and progress lines are locals of the command.
 */
#include "upgrade-pack/PackCommands.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "upgrade-pack/PackageExtractor.h"
#include "upgrade-pack/PackageReport.h"
#include "upgrade-pack/PackageSigner.h"
#include "upgrade-pack/PackageWriter.h"
#include "upgrade-pack/Progress.h"
#include "upgrade-pack/ToolFiles.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/FileOutput.h"

namespace vexo::upgradePack {

namespace {

using upgradeFile::UpgradeFile;
namespace signature = upgradeFile::signature;

// VEXO_PROJECT_VERSION must expand to a string literal, because the three pieces are joined as
// adjacent literals. The newline is included since Print adds none.
constexpr const char* kVersion = "upgrade-pack " VEXO_PROJECT_VERSION "\n";

// A failure's one line on standard error, after the tool's name.
int Fail(const std::string& message) {
    std::cerr << "upgrade-pack: " << message << "\n";
    return kFailure;
}

// Standard output carries a command's result: a write that fails (a full
// disk, a closed pipe that does not end the tool) fails the command.
int Print(const std::string& text, int status = kSuccess) {
    if (!upgrader::utils::WriteAll(STDOUT_FILENO, text.data(), text.size())) {
        // errno is read before anything else can change it, and Fail's kFailure replaces the
        // status the caller asked for.
        return Fail(SystemError("cannot write standard output", errno));
    }
    return status;
}

bool ReadKeys(const std::vector<std::string>& paths, std::vector<signature::PublicKey>& keys,
              std::string& errorMessage) {
    // One vector is handed on from file to file, and the first file that fails ends the loop,
    // leaving that call's errorMessage for the caller.
    for (const std::string& path : paths) {
        if (!ReadPublicKeys(path, keys, errorMessage)) {
            return false;
        }
    }
    return true;
}

// What verify --format-only found with keys: the rules it passed and the
// key that signed the package.
std::string FormatAndSignatureText(const PackageReport& report) {
    const SignatureState& state = report.signature;
    return std::string(": passes the router's format") +
           (report.routerCounter > 0 ? ", signature and counter rules: "
                                     : " and signature rules: ") +
           signature::Describe(state.verdict, state.keyId) + ", security counter " +
           std::to_string(state.securityCounter) + " (trailer format " +
           std::to_string(state.format) + ")";
}

// Writes a new package, signed only when a signing key path was given; an empty path means
// unsigned.
int Create(const Invocation& invocation) {
    const bool signing = !invocation.signingKey.empty();
    std::vector<NamedInput> inputs;
    for (size_t i = 0; i < invocation.files.size(); ++i) {
        // The label carries the position counted from 0, so the first file, if named rootfs, is
        // "inner file 0 (rootfs)".
        inputs.push_back({"inner file " + std::to_string(i) + " (" + invocation.files[i].name + ")",
                          invocation.files[i].path});
    }
    if (signing) {
        inputs.push_back({"the signing key", invocation.signingKey});
    }
    std::string target;
    std::string errorMessage;
    if (!PlaceOutput(invocation.package, inputs, target, errorMessage)) {
        return Fail(errorMessage);
    }
    SigningKey key;
    // Without signing the key stays unread, and WritePackage then gets a null pointer instead of
    // this empty key.
    if (signing && !key.Read(invocation.signingKey, errorMessage)) {
        return Fail(errorMessage);
    }
    ProgressLine progress(!invocation.quiet, "writing " + invocation.package);
    const bool written = WritePackage(target, invocation.header, invocation.files, errorMessage,
                                      signing ? &key : nullptr, invocation.trailer, &progress);
    progress.Done();
    if (!written) {
        return Fail(errorMessage);
    }
    return kSuccess;
}

// Reads the keys given and the package, and reports on it; the report says
// what could not be read. The package is read through the descriptor that
// was checked to be a regular file.
PackageReport Examine(const Invocation& invocation, bool takeSignatureData,
                      ProgressLine* progress = nullptr) {
    std::vector<signature::PublicKey> keys;
    std::string errorMessage;
    OpenInput package;
    if (!ReadKeys(invocation.keys, keys, errorMessage) ||
        !OpenInputFile(invocation.package, package, errorMessage)) {
        return ReportProblem(invocation.package, errorMessage);
    }
    // The reader works through the held descriptor's name, so package must stay open until
    // ReportOn is done; as a local declared earlier it outlives the reader.
    UpgradeFile reader(package.HeldName());
    // Info asks for the signature data even without keys, while verify takes it only when there
    // are keys to check it against.
    if (takeSignatureData || !keys.empty()) {
        reader.TakeSignatureData();
    }
    if (progress != nullptr) {
        progress->Start(static_cast<uint64_t>(package.st.st_size));
        reader.ReportReading([progress](uint64_t read) { progress->Reached(read); });
    }
    (void)reader.ParseFile();  // the report says how it went
    return ReportOn(reader, invocation.package, static_cast<uint64_t>(package.st.st_size), keys,
                    !keys.empty(), invocation.minSecurityCounter);
}

// With --json the report is printed even when the package could not be read, and the status alone
// tells failure. As text, an unreadable package or an invalid header gives one error line; a valid
// header gives the full report, still with kFailure if the package is otherwise invalid.
int Info(const Invocation& invocation) {
    const PackageReport report = Examine(invocation, true);
    const int status = report.valid ? kSuccess : kFailure;
    if (invocation.json) {
        return Print(JsonReport(report), status);
    }
    if (!report.problem.empty()) {
        return Fail(report.problem);
    }
    if (!report.header.HeaderValid()) {
        return Fail(report.file + ": " + FailureText(report));
    }
    return Print(TextReport(report), status);
}

// By default the router's every rule; with --format-only those of its
// reader alone: the format, and the signature and its counter when keys are
// given.
int Verify(const Invocation& invocation) {
    ProgressLine progress(!invocation.quiet, "verifying " + invocation.package);
    const PackageReport report = Examine(invocation, false, &progress);
    progress.Done();
    if (!report.problem.empty()) {
        return Fail(report.problem);
    }
    // The loop does not stop at the first refusal, so one run lists each rule that counts. With
    // --format-only a refusal by a rule other than the three named here is neither printed nor
    // counted.
    bool refused = false;
    for (const Refusal& refusal : report.refusals) {
        if (!invocation.formatOnly || refusal.rule == "format" || refusal.rule == "signature" ||
            refusal.rule == "counter") {
            std::cerr << "upgrade-pack: " << report.file << ": refused by the router's "
                      << refusal.rule << " rule: " << refusal.reason << "\n";
            refused = true;
        }
    }
    if (refused) {
        return kFailure;
    }
    if (!invocation.formatOnly) {
        return Print(report.file + ": accepted by the router: " + AcceptanceText(report) + "\n");
    }
    // Quiet drops only the --format-only success line; the full check has already returned with
    // its acceptance line printed.
    if (invocation.quiet) {
        return kSuccess;
    }
    return Print(report.file +
                 (report.signature.checked ? FormatAndSignatureText(report)
                                           : ": passes the router's format rule") +
                 "\n");
}

int Sign(const Invocation& invocation) {
    // The package is checked before an encrypted key asks for its passphrase.
    // A link is signed where it leads: the file it names is replaced.
    OpenInput package;
    std::string target;
    SigningKey key;
    std::string replacedKey;
    std::string errorMessage;
    ProgressLine progress(!invocation.quiet, "signing " + invocation.package);
    // The chain stops at the first step that fails, so errorMessage belongs to that step and
    // SignPackage runs only with an open package, a settled target and a key that was read. keys
    // must hold at least one entry here.
    const bool signedPackage =
        OpenInputFile(invocation.package, package, errorMessage) &&
        PlaceOutput(invocation.package, {{"the signing key", invocation.keys[0]}}, target,
                    errorMessage) &&
        key.Read(invocation.keys[0], errorMessage) &&
        SignPackage(package, target, key, invocation.trailer, replacedKey, errorMessage, &progress);
    progress.Done();
    if (!signedPackage) {
        return Fail(errorMessage);
    }
    if (invocation.quiet) {
        return kSuccess;
    }
    const TrailerChoice& trailer = invocation.trailer;
    // Format 1 is worded without a counter; with format 2 and counter 7 the line ends ", security
    // counter 7 (trailer format 2)".
    std::string done = invocation.package + ": signed by key " + signature::Hex(key.Id()) +
                       (trailer.format == signature::kFormat1
                            ? " (trailer format 1, which carries no security counter)"
                            : ", security counter " + std::to_string(trailer.securityCounter) +
                                  " (trailer format 2)");
    if (!replacedKey.empty()) {
        done += ", replacing its signature by key " + replacedKey;
    }
    return Print(done + "\n");
}

// Success prints nothing; the two key files are the result.
int Keygen(const Invocation& invocation) {
    std::string errorMessage;
    if (!GenerateKeyPair(invocation.privateKey, invocation.publicKey, errorMessage)) {
        return Fail(errorMessage);
    }
    return kSuccess;
}

// Copies one inner file out of the package. An index past the last one is noticed only after the
// whole package has been parsed, and the destination gets its name only after that parse succeeds.
int Extract(const Invocation& invocation) {
    OpenInput package;
    std::string errorMessage;
    if (!OpenInputFile(invocation.package, package, errorMessage)) {
        return Fail(errorMessage);
    }
    std::string target;
    if (!PlaceOutput(invocation.destination, {{"the package", invocation.package}}, target,
                     errorMessage)) {
        return Fail(errorMessage);
    }
    ProgressLine progress(
        !invocation.quiet,
        "extracting inner file " + std::to_string(invocation.index) + " of " + invocation.package);
    // The path is passed beside the open descriptor only to word error messages; the bytes are
    // read through the descriptor.
    const bool extracted = ExtractInnerFile(package, invocation.package, invocation.index, target,
                                            errorMessage, &progress);
    progress.Done();
    if (!extracted) {
        return Fail(errorMessage);
    }
    return kSuccess;
}

}  // namespace

int RunCommand(const Invocation& invocation) {
    // There is no default case, so a compiler that checks enum switches can point out a new
    // Command left unhandled here.
    switch (invocation.command) {
        case Command::Help:
            return Print(UsageOf(invocation.commandName));
        case Command::Version:
            return Print(kVersion);
        case Command::Create:
            return Create(invocation);
        case Command::Info:
            return Info(invocation);
        case Command::Verify:
            return Verify(invocation);
        case Command::Extract:
            return Extract(invocation);
        case Command::Keygen:
            return Keygen(invocation);
        case Command::Sign:
            return Sign(invocation);
    }
    // Reached only if command holds a value that is none of the enumerators.
    return kUsageError;
}

}  // namespace vexo::upgradePack
