// Packages for the reader's and the package tool's tests.
//
// The Reference* helpers assemble headers from the format's byte table with their
// own literal offsets, independently of the reader and the writer, so that
// both can be checked against the layout itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade-pack/PackageWriter.h"
#include "upgradeFile/PackageSignature.h"

namespace packagetest {

// The MD5 digest of bytes, as 16 raw bytes.
std::string Md5(const std::string& bytes);
// The SHA-256 digest of bytes.
vexo::upgradeFile::signature::Sha256Digest Sha256(const std::string& bytes);

struct ReferenceHeaderFields {
    uint16_t version = 0;
    std::string upgradeName;  // stored as given, up to 32 bytes, NUL-filled
    std::string releaseName;  // 16
    std::string fileDate;     // 8
    uint32_t upgradeId = 0;
    std::string extraText1;  // 8
    std::string extraText2;  // 8
    uint32_t extraValue = 0;
    uint32_t fileSize = 0;
    std::string reserved;  // bytes 92..111, up to 20
};

// A 128-byte package header with its digest over bytes 0..111.
std::string ReferencePackageHeader(const ReferenceHeaderFields& fields);

// A 128-byte inner header whose digest covers bytes 0..111 and the content.
std::string ReferenceInnerHeader(uint32_t extraValue1, uint32_t extraValue2,
                                 const std::string& name, const std::string& content);

// Recomputes the package header digest after a test changed bytes 0..111.
void ResealPackageHeader(std::string& package);

// Distinct, repeatable content bytes.
std::string Content(uint32_t size, uint32_t seed);

// The header fields that tests build with unless a case needs others.
vexo::upgradePack::HeaderFields DefaultFields();

// Builds a package at path with the package tool's writer, one inner file per
// content (named "file0", "file1", ...), and returns its bytes.
std::string WriterPackage(const std::string& path, const std::vector<std::string>& contents,
                          const vexo::upgradePack::HeaderFields& fields = DefaultFields());

// Every name in a directory, those beginning with "." too, so that no
// temporary file beside a package goes unseen.
std::vector<std::string> AllEntries(const std::string& path);

// Descriptors this process has open, to show that none is left behind.
int OpenDescriptorCount();

}  // namespace packagetest
