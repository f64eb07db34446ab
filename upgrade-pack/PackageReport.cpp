/*
 * Turns a parsed package into one PackageReport and prints that report as a text listing or as a
 * JSON document. ReportOn copies what the reader found, then the signature's state, and only then
 * works out the router's refusals and the room it needs, because both are derived from the fields
 * filled before them. ReportProblem makes the other kind of report, for a file that could not be
 * read, with nothing in it but the file and the problem. The printing functions work from the
 * report alone and never go back to the reader or the package.
 */
#include "upgrade-pack/PackageReport.h"

#include <cstdio>
#include <sstream>

#include "upgrade-pack/RouterRules.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/ByteText.h"

namespace vexo::upgradePack {

namespace {

namespace signature = upgradeFile::signature;
using upgrader::utils::Hex;

// Texts are shown as they are stored, with unprintable bytes escaped.
std::string Printable(const std::string& text) {
    std::string shown;
    // The quote and the backslash are escaped along with the unprintable bytes: the callers put
    // the result between quotes, so a stored name can neither close them early nor pass for an
    // escape.
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            shown.push_back(c);
        } else {
            shown += "\\x" + Hex(&byte, 1);
        }
    }
    return shown;
}

// A JSON string of bytes taken as they are stored: each byte outside
// printable ASCII is written as the code point of the same value.
std::string Json(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // The cast keeps a byte such as 0xE9 at 233. Where char is signed it would otherwise be
        // negative, and %04x would print it as ffffffe9.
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

// Drops the NULs that pad a name at its end but keeps those inside it. For a name that is empty or
// all NULs, find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is empty.
std::string TrimmedName(const std::string& name) {
    return name.substr(0, name.find_last_not_of('\0') + 1);
}

// "security counter 5 (trailer format 2)"
std::string CounterText(const SignatureState& state) {
    return "security counter " + std::to_string(state.securityCounter) + " (trailer format " +
           std::to_string(state.format) + ")";
}

// Only a verified signature is shown with its counter as a plain fact; a mismatch leaves the
// counter out, since nothing then vouches for it.
std::string SignatureLine(const SignatureState& state) {
    if (state.checked) {
        switch (state.verdict) {
            case signature::Verdict::Verified:
                return signature::Describe(state.verdict, state.keyId) + ", " + CounterText(state);
            case signature::Verdict::SignatureMismatch:
                return "signature does not match key " + signature::Hex(state.keyId);
            case signature::Verdict::NotSigned:
            case signature::Verdict::UnknownKey:
                return signature::Describe(state.verdict, state.keyId);
        }
    }
    // Without a check the key and the counter are merely what the trailer claims, hence the words
    // "not checked" beside them.
    if (state.trailer) {
        return "key " + signature::Hex(state.keyId) + ", " + CounterText(state) +
               ", not checked (give --key PUBLIC)";
    }
    // TextReport asks for this line only when the signature was checked or bytes follow the chain.
    // Unchecked and without a trailer, it must be the second case, so the text can speak of other
    // bytes.
    return "not signed (other bytes follow the package)";
}

// Gives fixed words for programs to compare, while SignatureLine gives the wording for people. A
// package that failed to parse comes out as "not signed" too, because ReportOn looks for a trailer
// only in a valid one.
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

// The router's rules in the order it applies them: the size when it looks
// for the upload, the format and the signature when it parses it, the inner
// files when it extracts them.
std::vector<Refusal> RouterRefusals(const PackageReport& report) {
    std::vector<Refusal> refusals;
    const std::string bytes = std::to_string(report.fileBytes) + " bytes; the router takes only ";
    // Both bounds are themselves refused: a file of exactly kMinimumSize or exactly kSizeLimit
    // bytes does not pass.
    if (report.fileBytes <= router::kMinimumSize) {
        refusals.push_back({"size", bytes + "an upload larger than " +
                                        std::to_string(router::kMinimumSize) + " bytes (20 MiB)"});
    } else if (report.fileBytes >= router::kSizeLimit) {
        refusals.push_back({"size", bytes + "an upload smaller than " +
                                        std::to_string(router::kSizeLimit) + " bytes (2 GiB)"});
    }
    // The later rules read the signature and the inner files, which are complete only for a valid
    // package, so the list ends here. A size refusal found above stays in it, ahead of this one.
    if (!report.valid) {
        refusals.push_back({"format", FailureText(report)});
        return refusals;
    }
    const SignatureState& state = report.signature;
    // With no keys given the state is unchecked, so neither this rule nor the counter rule can
    // refuse, as on a router built without package keys.
    if (state.checked && state.verdict != signature::Verdict::Verified) {
        refusals.push_back({"signature", signature::Describe(state.verdict, state.keyId)});
    }
    // Only a verified counter is the package's.
    if (state.checked && state.verdict == signature::Verdict::Verified &&
        state.securityCounter < report.routerCounter) {
        // Only a lower counter is refused: with routerCounter 5, a package of counter 4 is turned
        // away and one of counter 5 passes. The default routerCounter of 0 refuses none.
        refusals.push_back(
            {"counter", signature::CounterBelow(state.securityCounter, report.routerCounter)});
    }
    const std::string last =
        ": the package ends after inner file " + std::to_string(report.innerFiles.size() - 1);
    // An index is present only when the count is greater than it. This test and the next are
    // independent, so a short package can collect both refusals.
    if (report.innerFiles.size() <= router::kInstallerIndex) {
        refusals.push_back({"installer", "no inner file " +
                                             std::to_string(router::kInstallerIndex) +
                                             ", which the router runs as its installer" + last});
    }
    if (report.innerFiles.size() <= router::kDatabaseIndex) {
        refusals.push_back({"database", "no inner file " + std::to_string(router::kDatabaseIndex) +
                                            ", which the router hands its installer" + last});
    }
    return refusals;
}

// Room depends on the contents alone: a package refused for its size, signature or counter still
// gets its figures. The guard tests only kDatabaseIndex although kInstallerIndex is read as well,
// so it relies on the installer's index not being the higher of the two.
Room RoomOf(const PackageReport& report) {
    Room room;
    if (!report.valid || report.innerFiles.size() <= router::kDatabaseIndex) {
        return room;
    }
    room.known = true;
    room.ramDisk = report.fileBytes;
    // Widening the first size makes the whole sum 64-bit: two files of 3,000,000,000 bytes give
    // 6,000,000,000, where a 32-bit sum would wrap to 1,705,032,704.
    room.workingPlace =
        uint64_t{report.innerFiles[router::kInstallerIndex].information.FileSize()} +
        report.innerFiles[router::kDatabaseIndex].information.FileSize();
    return room;
}

// "room: 4910 bytes in the router's RAM disk (/tmp/ramdisk/) for the upload;
// 3017 bytes in its working place ..."
std::string RoomLine(const Room& room) {
    return "room: " + std::to_string(room.ramDisk) + " bytes in the router's RAM disk (" +
           router::kRamDisk + ") for the upload; " + std::to_string(room.workingPlace) +
           " bytes in its working place (" + router::kWorkingPlace19 + ", " +
           router::kWorkingPlace1889 +
           " on 1.8.8.9 firmware) for the installer and the database while the installer runs";
}

// The index is not checked here; the caller must know that the package has that inner file.
std::string InnerFileText(const PackageReport& report, uint32_t index) {
    return "inner file " + std::to_string(index) + " \"" +
           Printable(TrimmedName(report.innerFiles[index].information.Name())) + "\"";
}

}  // namespace

std::string ReaderFailure(const upgradeFile::UpgradeFile& reader) {
    const upgradeFile::UpgradeFileInformation& header = reader.Header();
    // The header's text is added only when the header was rejected and has something to say, so a
    // failure elsewhere does not end in a bare colon.
    const bool headerRejected = !header.HeaderValid() && !header.ErrorMessage().empty();
    return reader.ErrorMessage() + (headerRejected ? ": " + header.ErrorMessage() : "");
}

// Expects a reader that has already parsed, with TakeSignatureData called before ParseFile as
// SignPackage does, since the bytes after the chain are known only then.
PackageReport ReportOn(const upgradeFile::UpgradeFile& reader, const std::string& file,
                       uint64_t fileBytes, const std::vector<signature::PublicKey>& keys,
                       bool keysGiven, uint64_t routerCounter) {
    PackageReport report;
    report.file = file;
    report.fileBytes = fileBytes;
    report.routerCounter = routerCounter;
    report.valid = reader.Valid();
    if (!report.valid) {
        report.readerError = reader.ErrorMessage();
        report.readerFailure = ReaderFailure(reader);
    }
    report.header = reader.Header();
    // This runs for a failed parse too and then lists the inner files that passed, so their number
    // is also the index of the one where the chain broke.
    for (uint32_t i = 0; i < reader.InnerFileCount(); ++i) {
        report.innerFiles.push_back({reader.InnerFileAt(i).Information(), reader.ContentOffset(i)});
    }
    if (report.valid) {
        report.meaningfulLength = reader.MeaningfulLength();
        report.bytesAfterChain = !reader.Tail().empty();
    }

    SignatureState& state = report.signature;
    signature::Trailer trailer;
    state.trailer = report.valid && signature::ParseTrailer(reader.Tail(), trailer);
    // Whether to check hangs on keysGiven, not on keys having entries. When it is skipped the
    // verdict keeps its default, NotSigned, so verdict means nothing unless checked is set.
    if (keysGiven && report.valid) {
        state.checked = true;
        state.verdict = signature::CheckSignature(reader.TakenSignatureData(), keys, trailer);
    }
    // Copied whatever the verdict, so that an unknown or mismatching key can still be named.
    // Without a trailer the fields stay zero.
    if (state.trailer) {
        state.keyId = trailer.keyId;
        state.format = trailer.format;
        state.securityCounter = trailer.securityCounter;
    }
    // These two come last: they read the size, the validity, the inner files, the signature and
    // the router's counter set above.
    report.refusals = RouterRefusals(report);
    report.room = RoomOf(report);
    return report;
}

// The refusals stay empty although no router accepted anything, so problem has to be looked at
// before them, as JsonReport does. TextReport and AcceptanceText do not look at it and must not be
// given such a report.
PackageReport ReportProblem(const std::string& file, const std::string& problem) {
    PackageReport report;
    report.file = file;
    report.problem = problem;
    return report;
}

std::string FailureText(const PackageReport& report) {
    return report.problem.empty() ? report.readerFailure : report.problem;
}

// Call it only for a parsed package with no refusals: that is what guarantees that both inner
// files exist and that a checked signature is a verified one, whose counter can be quoted.
std::string AcceptanceText(const PackageReport& report) {
    std::string text = std::to_string(report.fileBytes) +
                       " bytes; installer: " + InnerFileText(report, router::kInstallerIndex) +
                       "; database: " + InnerFileText(report, router::kDatabaseIndex);
    if (report.signature.checked) {
        text += "; " + signature::Describe(report.signature.verdict, report.signature.keyId) +
                ", " + CounterText(report.signature);
    }
    return text;
}

std::string TextReport(const PackageReport& report) {
    const upgradeFile::UpgradeFileInformation& header = report.header;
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
    // "digest ok" can be fixed text because only inner files that passed are in the list.
    for (size_t i = 0; i < report.innerFiles.size(); ++i) {
        const upgradeFile::InnerFileInformation& inner = report.innerFiles[i].information;
        out << "inner file " << i << ": name \"" << Printable(TrimmedName(inner.Name()))
            << "\", size " << inner.FileSize() << ", offset " << report.innerFiles[i].offset
            << ", extraValue1 " << inner.ExtraValue1() << ", extraValue2 " << inner.ExtraValue2()
            << ", md5 " << Hex(inner.FileMd5()) << ", digest ok\n";
    }
    if (!report.valid) {
        // The count names the failing inner file: after inner files 0, 1 and 2 have passed, the
        // break is at inner file 3.
        out << "inner file " << report.innerFiles.size() << ": " << report.readerError << "\n";
    } else if (report.signature.checked || report.bytesAfterChain) {
        // A package with nothing after its chain is not signed; its listing
        // stays as it always was.
        out << "signature: " << SignatureLine(report.signature) << "\n";
    }
    if (report.room.known) {
        out << RoomLine(report.room) << "\n";
    }
    if (report.refusals.empty()) {
        out << "router: accepted: " << AcceptanceText(report) << "\n";
    }
    for (const Refusal& refusal : report.refusals) {
        out << "router: refused by its " << refusal.rule << " rule: " << refusal.reason << "\n";
    }
    return out.str();
}

// Every top-level key is written for every report, with null where a value is not known, so a
// consumer can rely on the keys being there. Stored texts go through Json, which keeps the
// document plain ASCII.
std::string JsonReport(const PackageReport& report) {
    const upgradeFile::UpgradeFileInformation& header = report.header;
    std::ostringstream out;
    out << "{\n  \"file\": " << Json(report.file)
        << ",\n  \"valid\": " << (report.valid ? "true" : "false")
        << ",\n  \"error\": " << (report.valid ? "null" : Json(FailureText(report)))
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
    // Starts without a comma and gains one after the first entry. The entry for a broken chain
    // uses it as it then stands, so the array is well formed even when no inner file passed.
    const char* separator = "\n    ";
    for (size_t i = 0; i < report.innerFiles.size(); ++i) {
        const upgradeFile::InnerFileInformation& inner = report.innerFiles[i].information;
        out << separator << "{\"index\": " << i << ", \"name\": " << Json(TrimmedName(inner.Name()))
            << ", \"size\": " << inner.FileSize() << ", \"offset\": " << report.innerFiles[i].offset
            << ", \"extraValue1\": " << inner.ExtraValue1()
            << ", \"extraValue2\": " << inner.ExtraValue2() << ", \"md5\": \""
            << Hex(inner.FileMd5()) << "\", \"digest\": \"ok\"}";
        separator = ",\n    ";
    }
    // Where the chain breaks, the reader's text is that inner file's state.
    const bool broken = header.HeaderValid() && !report.valid;
    if (broken) {
        out << separator << "{\"index\": " << report.innerFiles.size()
            << ", \"digest\": " << Json(report.readerError) << "}";
    }
    // The bracket goes on a line of its own only if an entry was written; otherwise the array
    // closes at once as [].
    out << (!report.innerFiles.empty() || broken ? "\n  ]" : "]") << ",\n  \"meaningfulLength\": ";
    if (report.valid) {
        out << report.meaningfulLength;
    } else {
        out << "null";
    }
    out << ",\n  \"room\": ";
    if (report.room.known) {
        out << "{\"ramDisk\": " << report.room.ramDisk
            << ", \"workingPlace\": " << report.room.workingPlace << "}";
    } else {
        out << "null";
    }
    out << ",\n  \"signature\": ";
    // The test is on problem, not on valid: a package that was read but failed to parse still gets
    // its signature and router objects.
    if (report.problem.empty()) {
        const SignatureState& state = report.signature;
        const std::string null = "null";
        out << "{\"state\": \"" << JsonState(state) << "\", \"keyId\": "
            << (state.trailer ? "\"" + signature::Hex(state.keyId) + "\"" : null)
            << ", \"format\": " << (state.trailer ? std::to_string(state.format) : null)
            << ", \"securityCounter\": "
            << (state.trailer ? std::to_string(state.securityCounter) : null) << "}";
    } else {
        out << "null";  // never read
    }
    out << ",\n  \"router\": ";
    // Without this test an unreadable file, which has no refusals, would be reported as accepted.
    if (report.problem.empty()) {
        out << "{\"accepts\": " << (report.refusals.empty() ? "true" : "false")
            << ", \"refusals\": [";
        const char* between = "";
        for (const Refusal& refusal : report.refusals) {
            out << between << "{\"rule\": " << Json(refusal.rule)
                << ", \"reason\": " << Json(refusal.reason) << "}";
            between = ", ";
        }
        out << "]}";
    } else {
        out << "null";
    }
    out << "\n}\n";
    return out.str();
}

}  // namespace vexo::upgradePack
