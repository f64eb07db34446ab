// What the package tool finds out about one package, and its two forms: the
// text that info prints and the JSON document of info --json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace vexo::upgradeFile {
class UpgradeFile;
}

namespace vexo::upgradePack {

// What is known about a package's signature.
struct SignatureState {
    bool trailer = false;  // a trailer of a known format ends the file
    bool checked = false;  // keys were given and the package is valid
    upgradeFile::signature::Verdict verdict = upgradeFile::signature::Verdict::NotSigned;
    // The trailer's fields, when there is one; its counter is the package's
    // only once the signature is verified.
    upgradeFile::signature::KeyId keyId{};
    uint16_t format = 0;
    uint64_t securityCounter = 0;
};

// A rule by which the router refuses a package, and why.
struct Refusal {
    std::string rule;  // "size", "format", "signature", "counter", "installer", "database"
    std::string reason;
};

// The room the router needs for a package it can install, in bytes of
// content: its RAM disk holds the upload, its working place the installer
// and the database (what the installer writes itself is its own).
struct Room {
    bool known = false;  // the reader accepts the package and it has both
    uint64_t ramDisk = 0;
    uint64_t workingPlace = 0;
};

struct InnerFileReport {
    upgradeFile::InnerFileInformation information;
    uint32_t offset = 0;  // of its content in the package
};

struct PackageReport {
    std::string file;
    bool valid = false;
    // Why the package could not be read at all (a key file or the package
    // could not be opened), naming the file; the rest is then empty.
    std::string problem;
    // When not valid: the reader's text, and that text as ReaderFailure
    // gives it, with the header's own where the reader rejected the header.
    std::string readerError;
    std::string readerFailure;
    upgradeFile::UpgradeFileInformation header;  // shown only when HeaderValid()
    std::vector<InnerFileReport> innerFiles;     // every inner file that passed
    uint64_t meaningfulLength = 0;               // when valid
    bool bytesAfterChain = false;                // known only when the signature data was taken
    SignatureState signature;
    // The security counter of the router asked about: it refuses a verified
    // package of a lower counter.
    uint64_t routerCounter = 0;
    uint64_t fileBytes = 0;
    // The router's refusals, in the order it meets them: none when it would
    // install the package. With keys given, those of a router built with
    // them; without, of a router built without package keys.
    std::vector<Refusal> refusals;
    Room room;
};

// The report on the package of fileBytes that reader parsed (successfully
// or not) from file. With keysGiven, a valid package's signature is checked
// against keys, as a router that has installed a package of security
// counter routerCounter checks it.
PackageReport ReportOn(const upgradeFile::UpgradeFile& reader, const std::string& file,
                       uint64_t fileBytes,
                       const std::vector<upgradeFile::signature::PublicKey>& keys, bool keysGiven,
                       uint64_t routerCounter = 0);

// Why reader's parse failed: its text, with the header's own where it
// rejected the header ("Unable to parse header: Header MD5 check failed").
std::string ReaderFailure(const upgradeFile::UpgradeFile& reader);

// The report on file when it could not be read at all, for problem.
PackageReport ReportProblem(const std::string& file, const std::string& problem);

// Why the package is not valid: the problem, or the reader's failure
// (ReaderFailure).
std::string FailureText(const PackageReport& report);

// What the router takes from a package it accepts: the upload's size, the
// installer and the database (their names shown as text), and the key that
// signed it and its security counter when keys were given.
std::string AcceptanceText(const PackageReport& report);

// info's listing of a package whose header is valid: the header fields, the
// inner files, where the chain breaks, the signature, the room the router
// needs, and whether the router accepts the package or by which rules it
// refuses it.
std::string TextReport(const PackageReport& report);

// The one JSON document of info --json, whatever the report holds.
std::string JsonReport(const PackageReport& report);

}  // namespace vexo::upgradePack
