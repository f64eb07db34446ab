// What the reader allocates before a package's signature is known: a package
// that claims 400,000 empty inner files (52 MB) is refused with its records
// bounded, signature data taken or not. Allocation is counted, not timed:
// this program counts every byte that operator new and libcrypto hand out.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "PackageTestSupport.h"
#include "support/SimRouter.h"
#include "upgradeFile/UpgradeFile.h"

namespace {

// Atomic: a keyed parse allocates on its digest's thread too.
std::atomic<size_t> gInUse{0};
std::atomic<size_t> gPeak{0};

void* Counted(void* memory) {
    if (memory != nullptr) {
        const size_t inUse = gInUse += malloc_usable_size(memory);
        size_t peak = gPeak.load();
        while (peak < inUse && !gPeak.compare_exchange_weak(peak, inUse)) {
        }
    }
    return memory;
}

void Uncount(void* memory) {
    if (memory != nullptr) {
        gInUse -= malloc_usable_size(memory);
    }
}

void* CryptoMalloc(size_t size, const char*, int) { return Counted(std::malloc(size)); }
void* CryptoRealloc(void* memory, size_t size, const char*, int) {
    Uncount(memory);
    return Counted(std::realloc(memory, size));
}
void CryptoFree(void* memory, const char*, int) {
    Uncount(memory);
    std::free(memory);
}

// Before libcrypto allocates anything.
const bool kCryptoCounted = CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree) == 1;

}  // namespace

// This program's own allocator: malloc and free under operator new and
// delete, which GCC takes for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    void* memory = Counted(std::malloc(size == 0 ? 1 : size));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void operator delete(void* memory) noexcept {
    Uncount(memory);
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete[](void* memory, size_t) noexcept { operator delete(memory); }

namespace {

using vexo::upgradeFile::UpgradeFile;

constexpr const char* kPackage = "/tmp/ramdisk/udmany";
constexpr uint32_t kClaimedInnerFiles = 400000;

// 400,000 empty inner files and a total of 1, so that the chain never ends
// before the file does: each inner file passes its digest and, unbounded,
// would have been recorded.
void WriteManyEmptyInnerFiles() {
    packagetest::ReferenceHeaderFields fields;
    fields.fileSize = 1;
    const std::string empty = packagetest::ReferenceInnerHeader(0, 0, "empty", "");
    std::string bytes = packagetest::ReferencePackageHeader(fields);
    bytes.reserve(bytes.size() + size_t{kClaimedInnerFiles} * empty.size());
    for (uint32_t i = 0; i < kClaimedInnerFiles; ++i) {
        bytes += empty;
    }
    simtest::WriteFile(kPackage, bytes);
}

struct MemoryCase {
    const char* name;
    bool signatureData;
};

const MemoryCase kMemoryCases[] = {{"Keyed", true}, {"Plain", false}};

class ReaderMemory : public testing::TestWithParam<MemoryCase> {};

bool Parse(const char* path, bool signatureData) {
    UpgradeFile reader(path);
    if (signatureData) {
        reader.TakeSignatureData();
    }
    return reader.ParseFile();
}

TEST_P(ReaderMemory, StaysBoundedBeforeTheSignatureIsKnown) {
    ASSERT_TRUE(kCryptoCounted);
    // libcrypto and the log keep what they set up on first use; a small
    // package first, so that only the reader's own allocations are counted.
    (void)packagetest::WriterPackage("/tmp/udsmall", {"small"});
    ASSERT_TRUE(Parse("/tmp/udsmall", GetParam().signatureData));
    WriteManyEmptyInnerFiles();
    const size_t before = gInUse;
    gPeak = before;
    {
        UpgradeFile reader(kPackage);
        if (GetParam().signatureData) {
            reader.TakeSignatureData();
        }
        EXPECT_FALSE(reader.ParseFile());
        EXPECT_EQ(reader.ErrorMessage(), "Too many inner files: a package holds at most 1024");
        EXPECT_EQ(reader.InnerFileCount(), UpgradeFile::kMaxInnerFiles);
    }
    const size_t peak = gPeak - before;
    const size_t kept = gInUse - before;
    std::cout << "peak allocation while parsing " << kClaimedInnerFiles
              << " claimed inner files: " << peak << " bytes\n";
    RecordProperty("peak_bytes", std::to_string(peak));
    EXPECT_LT(peak, size_t{1} << 20);
    EXPECT_EQ(kept, 0u) << "the reader releases everything it held";
}

INSTANTIATE_TEST_SUITE_P(UpgradeFile, ReaderMemory, testing::ValuesIn(kMemoryCases),
                         simtest::CaseName());

}  // namespace
