// The module-file analyser behind process snapshots: a PE file mapped into this very
// process is listed with its parsed facts; ELF files are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include "fileanalysis/Authenticode.h"
#include "fileanalysis/ModuleFileAnalyser.h"
#include "foundation/ProcessInfo.h"
#include "foundation/ProcessSnapshot.h"
#include "foundation/Strings.h"
#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(GARDELIN_SOURCE_DIR) / "fileanalysis" / "tests" / "fixtures";

std::u16string Wide(const std::string& text) {
    return Unicode(text).Wide();
}

// The analyser is process-wide: installed for one test, removed after it.
class ModuleFileAnalyserTest : public ::testing::Test {
protected:
    void SetUp() override { ModuleFileAnalyser::Install(); }
    void TearDown() override { ModuleFileAnalyser::Remove(); }
};

std::string SignatureOf(const fs::path& path) {
    std::u16string trust;
    std::u16string catalog;
    EXPECT_EQ(Authenticode::VerifyFile(Wide(path.string()), &trust, &catalog), Status::Success);
    return Strings::ForLog(trust);
}

TEST_F(ModuleFileAnalyserTest, SnapshotListsAMappedPeFileWithItsFacts) {
    testing::TempDir dir("modulefile");
    const std::string path = dir / "pelib32.dll";
    fs::copy_file(kFixtures / "pe" / "pelib32.dll", path);
    Platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    const size_t size = fs::file_size(path);
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    fd.Reset();
    ASSERT_NE(view, MAP_FAILED);

    ProcessInfo self;
    self.pid = static_cast<uint64_t>(::getpid());
    const Status collected = self.Collect(ProcessInfoFlags::Modules | ProcessInfoFlags::ModuleFiles,
                                          MakeShared<ProcessSnapshot>());
    ::munmap(view, size);
    ASSERT_EQ(collected, Status::Success);

    const ModuleFile* pe = nullptr;
    const ModuleFile* elf = nullptr;
    for (const auto& module : self.modules) {
        if (module->path == Wide(path)) pe = module->file.Get();
        if (elf == nullptr && module->path != Wide(path)) elf = module->file.Get();
    }
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->loadStatus, Status::Success);
    EXPECT_TRUE(pe->hasImports);
    EXPECT_EQ(pe->importHash, "3ec9b3dd5b311cd77d08825db6caa7b7");  // as python3-pefile gives it
    EXPECT_EQ(pe->signatureResult, SignatureOf(path));
    EXPECT_FALSE(pe->signatureResult.empty());
    // The test program itself and its shared objects are ELF files.
    ASSERT_NE(elf, nullptr);
    EXPECT_EQ(elf->loadStatus, Status::InvalidFile);
}

TEST_F(ModuleFileAnalyserTest, SignedFileWithoutImportsAndFilesThatAreNoPeImage) {
    const fs::path signedFile = kFixtures / "authenticode" / "signed-sha256.exe";
    ModuleFile file;
    file.path = Wide(signedFile.string());
    ASSERT_EQ(AnalyseModuleFile(&file), Status::Success);
    EXPECT_FALSE(file.hasImports);
    EXPECT_TRUE(file.importHash.empty());
    EXPECT_EQ(file.signatureResult, SignatureOf(signedFile));

    ModuleFile elf;
    elf.path = Wide(fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(AnalyseModuleFile(&elf), Status::InvalidFile);
    EXPECT_EQ(elf.loadStatus, Status::InvalidFile);
    EXPECT_TRUE(elf.signatureResult.empty());

    ModuleFile missing;
    missing.path = u"/nonexistent/module.dll";
    EXPECT_NE(AnalyseModuleFile(&missing), Status::Success);

    ModuleFileAnalyser::Remove();
    ModuleFile notAnalysed;
    notAnalysed.path = file.path;
    EXPECT_EQ(AnalyseModuleFile(&notAnalysed), Status::NotSupported);
    EXPECT_EQ(notAnalysed.signatureResult, "not analysed");
}

}  // namespace
}  // namespace gardelin
