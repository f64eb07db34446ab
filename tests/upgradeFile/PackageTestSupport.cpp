/*
 * Builds upgrade package bytes for tests and looks at what a run leaves behind in directories and
 * open descriptors. A reference header starts as 128 NUL bytes that Put and Put32 overwrite in
 * place, and its MD5 goes in last because it covers bytes 0..111. A test that edits those bytes
 * afterwards calls ResealPackageHeader, or keeps the old digest to provoke a mismatch. Packages
 * from the writer take another path: contents become input files, the writer packs them, and the
 * result is read back.
 */
#include "PackageTestSupport.h"

#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "support/SimRouter.h"

namespace packagetest {

namespace {

// Replaces as many bytes as it writes, so later offsets stay put and a short text keeps its NUL
// fill. A text wider than its field fails the test but is still written, over the field that
// follows.
void Put(std::string& header, size_t offset, const std::string& bytes, size_t width) {
    EXPECT_LE(bytes.size(), width);
    header.replace(offset, bytes.size(), bytes);
}

// Most significant byte first: the shifts are 24, 16, 8 and 0, so 0x01020304 is stored as 01 02 03
// 04.
void Put32(std::string& header, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        header[offset + i] = static_cast<char>(value >> (24 - 8 * i));
    }
}

}  // namespace

std::string Md5(const std::string& bytes) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The explicit length matters, as a digest may contain NUL bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

vexo::upgradeFile::signature::Sha256Digest Sha256(const std::string& bytes) {
    vexo::upgradeFile::signature::Sha256Digest digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr),
              1);
    return digest;
}

std::string ReferencePackageHeader(const ReferenceHeaderFields& fields) {
    std::string header(128, '\0');
    Put(header, 0, "\x55\xDE\xAD\xBE\xEF\x55", 6);
    header[6] = static_cast<char>(fields.version >> 8);
    header[7] = static_cast<char>(fields.version);
    Put(header, 8, fields.upgradeName, 32);
    Put(header, 40, fields.releaseName, 16);
    Put(header, 56, fields.fileDate, 8);
    Put32(header, 64, fields.upgradeId);
    Put(header, 68, fields.extraText1, 8);
    Put(header, 76, fields.extraText2, 8);
    Put32(header, 84, fields.extraValue);
    Put32(header, 88, fields.fileSize);
    Put(header, 92, fields.reserved, 20);
    header.replace(112, 16, Md5(header.substr(0, 112)));
    return header;
}

std::string ReferenceInnerHeader(uint32_t extraValue1, uint32_t extraValue2,
                                 const std::string& name, const std::string& content) {
    std::string header(128, '\0');
    Put(header, 0, "\xF1\xE2\xD3\xC4", 4);
    Put32(header, 4, extraValue1);
    Put32(header, 8, extraValue2);
    Put32(header, 12, static_cast<uint32_t>(content.size()));
    Put(header, 16, name, 32);
    // The content is digested but not returned; the caller appends it after the header.
    header.replace(112, 16, Md5(header.substr(0, 112) + content));
    return header;
}

void ResealPackageHeader(std::string& package) {
    // A failed ASSERT returns from this helper only, so the calling test goes on with the package
    // unchanged.
    ASSERT_GE(package.size(), 128u);
    package.replace(112, 16, Md5(package.substr(0, 112)));
}

std::string Content(uint32_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345;
        // Takes bits 16..23, since the low bits of such a generator repeat after short periods.
        // Unsigned arithmetic wraps, so the result is the same everywhere: seed 0 starts with byte
        // 0xDC.
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

vexo::upgradePack::HeaderFields DefaultFields() {
    vexo::upgradePack::HeaderFields fields;
    fields.version = 3;
    fields.upgradeName = "K7 firmware";
    fields.releaseName = "2.4.1";
    fields.fileDate = "20261101";
    fields.upgradeId = 4711;
    return fields;
}

std::string WriterPackage(const std::string& path, const std::vector<std::string>& contents,
                          const vexo::upgradePack::HeaderFields& fields) {
    std::vector<vexo::upgradePack::InnerFileSource> files;
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string input = "/tmp/inputs/file" + std::to_string(i);
        simtest::WriteFile(input, contents[i]);
        files.push_back({"file" + std::to_string(i), input, 0, 0});
    }
    std::string error;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(vexo::upgradePack::WritePackage(path, fields, files, error)) << error;
    return simtest::ReadFile(path);
}

std::vector<std::string> AllEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << path;
        return names;
    }
    // readdir promises no order, so callers must not rely on one.
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return -1;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
    return count - 1;  // the listing's own descriptor
}

}  // namespace packagetest
