// Authenticode verification speed: Authenticode::VerifyFile of a signed 50 MiB PE image
// beside `osslsigncode verify` of the same file in the same run.
//
// The program makes a fresh temporary directory (removed at the end, also on Ctrl-C), a
// code-signing key and certificate there (openssl), a 50 MiB image (the committed 64-bit
// fixture program followed by pseudo-random bytes), and signs it with osslsigncode. The
// certificate is the only root of the private root's local-machine store, and the
// reference is told to trust it alone. After checking that both verifiers accept the file,
// it times both (osslsigncode started with posix_spawn, never through a shell, its output
// sent to /dev/null) and prints our time as a ratio of the reference's: at most 1.2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "fileanalysis/Authenticode.h"
#include "foundation/Strings.h"
#include "platform/Paths.h"

namespace {

constexpr size_t kImageSize = size_t{50} << 20;

char gDirectory[256];

void RemoveFiles() {
    if (gDirectory[0] == '\0') return;
    std::error_code ignored;
    std::filesystem::remove_all(gDirectory, ignored);
}

std::string InDirectory(const char* name) {
    return std::string(gDirectory) + "/" + name;
}

// The fixture program followed by pseudo-random bytes, kImageSize bytes in all.
bool MakeImage(const std::string& path) {
    const std::filesystem::path program = std::filesystem::path(GARDELIN_SOURCE_DIR) /
                                          "fileanalysis/tests/fixtures/authenticode/unsigned-x64.exe";
    std::ifstream in(program, std::ios::binary);
    std::vector<char> image(std::istreambuf_iterator<char>(in), {});
    if (image.empty()) return false;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    image.reserve(kImageSize);
    while (image.size() + 8 <= kImageSize) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t word = state * 0x2545F4914F6CDD1Dull;
        image.insert(image.end(), reinterpret_cast<const char*>(&word), reinterpret_cast<const char*>(&word) + 8);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out);
}

bool Prepare(std::string* signedImage, std::string* certificate) {
    using gardelin::bench::RunCommand;
    if (!gardelin::bench::MakeTempDirectory(gDirectory, sizeof gDirectory, "authenticode-bench")) return false;
    *certificate = InDirectory("signer.pem");
    const std::string key = InDirectory("signer.key");
    const std::string image = InDirectory("image.exe");
    *signedImage = InDirectory("signed.exe");
    if (!RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-subj", "/CN=Gardelin Bench Signer", "-days", "2", "-addext", "extendedKeyUsage=codeSigning",
                     "-keyout", key, "-out", *certificate})) {
        std::fprintf(stderr, "openssl could not make the signing certificate\n");
        return false;
    }
    if (!MakeImage(image)) {
        std::fprintf(stderr, "cannot write the image\n");
        return false;
    }
    if (!RunCommand({"osslsigncode", "sign", "-certs", *certificate, "-key", key, "-h", "sha256", "-in", image,
                     "-out", *signedImage})) {
        std::fprintf(stderr, "osslsigncode could not sign the image\n");
        return false;
    }
    // Our verifier's only root: the signer's own certificate in the local-machine store.
    const std::string certs = InDirectory("root/etc/ssl/certs");
    std::filesystem::create_directories(certs);
    std::filesystem::copy_file(*certificate, certs + "/ca-certificates.crt");
    gardelin::Platform::SetRoot(InDirectory("root"));
    return true;
}

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    gardelin::Strings::Utf8ToWide(text, &wide);
    return wide;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gardelin::bench::RemoveAtExit(RemoveFiles);

    if (!gardelin::bench::RunCommand({"osslsigncode", "--version"})) {
        std::printf("osslsigncode is not installed (scripts/install-deps.sh --fixtures): skipped\n");
        return 0;
    }
    std::string signedImage;
    std::string certificate;
    std::printf("Signing a 50 MiB image...\n");
    if (!Prepare(&signedImage, &certificate)) return 1;
    const std::u16string path = Wide(signedImage);
    const std::vector<std::string> reference = {"osslsigncode", "verify", "-CAfile", certificate, "-in", signedImage};

    std::u16string status;
    std::u16string catalog;
    gardelin::Authenticode::VerifyFile(path, &status, &catalog);
    const bool oracle = gardelin::bench::RunCommand(reference);
    std::printf("VerifyFile: %s; osslsigncode verify: %s\n", gardelin::Strings::ForLog(status).c_str(),
                oracle ? "ok" : "failed");
    if (status != u"trusted" || !oracle) return 1;

    benchmark::RegisterBenchmark("VerifyFile", [&](benchmark::State& state) {
        for (auto _ : state) {
            std::u16string result;
            gardelin::Authenticode::VerifyFile(path, &result, nullptr);
            if (result != u"trusted") {
                state.SkipWithError("VerifyFile did not trust the image");
                break;
            }
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
    benchmark::RegisterBenchmark("OsslsigncodeVerify", [&](benchmark::State& state) {
        for (auto _ : state) {
            if (!gardelin::bench::RunCommand(reference)) {
                state.SkipWithError("osslsigncode verify failed");
                break;
            }
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

    gardelin::bench::MeanTimeCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double ours = collector.seconds["VerifyFile"];
    const double theirs = collector.seconds["OsslsigncodeVerify"];
    if (ours <= 0 || theirs <= 0) return 1;
    const double ratio = ours / theirs;
    std::printf("VerifyFile takes %.2fx the time of osslsigncode verify (target: at most 1.2x): %s\n", ratio,
                ratio <= 1.2 ? "ok" : "SLOWER");
    return 0;
}
