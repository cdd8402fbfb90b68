// gardelin-artifact-peer: the tests' artifact server as a program, so that an agent run on
// this machine has a source of global artifacts and its owner can watch a set being
// downloaded, verified and installed.
//
//   gardelin-artifact-peer --port N --state DIR [--keys DIR] [--manifest-path PATH]
//                          [--block-sha256 HEX]... [--fail-once IDENTIFIER]
//
// Serves plain http on 127.0.0.1:N (with N 0, a free port the system picks; no credential is
// ever sent to it: the global artifacts need none) a signed global manifest naming the seven global artifacts, compressed with zlib
// and encrypted with RC4 as the publisher's server hands them out. Each is small and valid:
// a malware model that loads (its YARA rules compile) and finds every file benign, empty
// filter lists, a diagnostic configuration that turns ransomware protection on in detect
// mode, and a ransomware detection script that alerts on a process writing content that
// looks encrypted into many files (tests/peers/RunArtifacts.h). Each --block-sha256 (64
// lower-case hexadecimal digits) puts that digest into the model's block list, so a file
// with that content is malicious to the agent whatever its score. The manifest lies at
// --manifest-path (the agent asks for "/downloads/gardelin/manifest/artifacts-<version>.zip"),
// the artifacts below "/downloads/gardelin/artifacts/".
//
// What the agent needs to trust and find it goes into the agent's state directory DIR
// (${root}/var/lib/corvane-gardelin), each file root-only (0600, owned by the user running
// this, written to a temporary file and renamed): artifact-manifest-key.pem (the public half
// of the signing key), artifact-rc4.key and artifact-rc4.id (the RC4 key and the name the
// manifest gives it) and artifact-origin.url ("http://127.0.0.1:N").
//
// The signing key and the RC4 key are made at the first start. With --keys they are kept in
// that directory (made 0700 when missing; signing-key.pem and rc4.key, 0600) and used again
// at the next start, so the set an agent installed earlier still verifies when it starts
// again; without it every start makes new ones. The manifest's entity tag follows the
// manifest and the signing key, so with kept keys it is the same at every start.
//
// SIGUSR1 publishes the next set: version 1.0.N (N counting the sets published), its block
// list naming one more digest (that of the text "gardelin-run-set-N"), so the model's block
// list is the one artifact that changes and the rest are reused by an agent holding the set
// before. With --fail-once, the named artifact of each set published this way answers its
// first request with HTTP 500 (a server failing once), and later ones normally.
//
// Every request is printed as it arrives. SIGINT or SIGTERM stops it.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"
#include "tests/peers/ArtifactServerPeer.h"
#include "tests/peers/RunArtifacts.h"

namespace {

using gardelin::Platform::Descriptor;
using gardelin::testing::ArtifactServerPeer;

constexpr char kProgram[] = "gardelin-artifact-peer";
constexpr size_t kRc4KeyLength = 256;
// A PEM private key of any RSA size the agent verifies fits easily.
constexpr size_t kMaxSigningKeyLength = 65536;
constexpr char kArtifactBase[] = "/downloads/gardelin/artifacts/";

int Usage() {
    std::fprintf(stderr,
                 "usage: %s --port N --state DIR [--keys DIR] [--manifest-path PATH] [--block-sha256 HEX]... "
                 "[--fail-once IDENTIFIER]\n",
                 kProgram);
    return 2;
}

// Reads a file of this program's own key directory: a regular file (not a link) of this user,
// closed to group and others, of at most maxBytes. 0 with the content; ENOENT when absent;
// another errno with *reason otherwise.
int ReadKeyFile(const std::string& path, size_t maxBytes, std::string* content, std::string* reason) {
    content->clear();
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        const int error = errno;
        if (error != ENOENT) *reason = error == ELOOP ? "it is a symbolic link" : std::strerror(error);
        return error;
    }
    struct stat facts {};
    int result = 0;
    if (::fstat(fd.Get(), &facts) != 0) {
        result = errno;
        *reason = std::strerror(result);
    } else if (!S_ISREG(facts.st_mode)) {
        result = EINVAL;
        *reason = "it is not a regular file";
    } else if (facts.st_uid != ::geteuid() || (facts.st_mode & 077) != 0) {
        result = EACCES;
        *reason = "it is not this user's alone (owner and mode 0600 expected)";
    } else if (static_cast<unsigned long long>(facts.st_size) > maxBytes) {
        result = EFBIG;
        *reason = "it is too large";
    } else {
        content->resize(static_cast<size_t>(facts.st_size));
        size_t done = 0;
        while (done < content->size()) {
            const ssize_t got = ::read(fd.Get(), content->data() + done, content->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                result = got < 0 ? errno : EIO;
                *reason = got < 0 ? std::strerror(result) : "it shrank while being read";
                break;
            }
            done += static_cast<size_t>(got);
        }
    }
    fd.Reset();
    if (result != 0) content->clear();
    return result;
}

// Writes content to directory/name through a temporary file (0600) that is synced and renamed
// onto it, so that a reader never sees half a file. False with a message on standard error.
bool WriteRootOnlyFile(const std::string& directory, const std::string& name, const std::string& content) {
    const std::string target = directory + "/" + name;
    std::string temporary = target + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        std::fprintf(stderr, "%s: cannot create a file in %s: %s\n", kProgram, directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    int error = 0;
    if (::fchmod(fd.Get(), 0600) != 0) error = errno;
    size_t done = 0;
    while (error == 0 && done < content.size()) {
        const ssize_t put = ::write(fd.Get(), content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
    if (const gardelin::Platform::Errno closed = fd.Close(); closed != 0 && error == 0) error = closed.Value();
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, target.c_str(), std::strerror(error));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The zlib stream of the bytes (the agent inflates before it checks the decoded digest).
bool Compress(const std::string& decoded, std::string* out) {
    uLongf length = compressBound(static_cast<uLong>(decoded.size()));
    out->resize(length);
    if (compress2(reinterpret_cast<Bytef*>(out->data()), &length,
                  reinterpret_cast<const Bytef*>(decoded.data()), static_cast<uLong>(decoded.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        return false;
    }
    out->resize(length);
    return true;
}

// RC4 over the whole buffer with the key, in place (the agent's artifact encryption).
void Rc4(const std::string& key, std::string* bytes) {
    unsigned char state[256];
    for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = (j + state[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
        std::swap(state[i], state[j]);
    }
    unsigned i = 0;
    j = 0;
    for (char& byte : *bytes) {
        i = (i + 1) & 0xff;
        j = (j + state[i]) & 0xff;
        std::swap(state[i], state[j]);
        byte = static_cast<char>(static_cast<unsigned char>(byte) ^ state[(state[i] + state[j]) & 0xff]);
    }
}

struct Keys {
    std::string signingKeyPem;  // empty: the peer makes a new pair
    std::string rc4Key;
    bool madeSigningKey = true;
    bool madeRc4Key = true;
};

// Loads the keys kept in directory, making it (0700) when missing. False with a message when
// a key file is there but cannot be used.
bool LoadKeys(const std::string& directory, Keys* keys) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", kProgram, directory.c_str(), std::strerror(errno));
        return false;
    }
    std::string reason;
    const std::string signingPath = directory + "/signing-key.pem";
    int error = ReadKeyFile(signingPath, kMaxSigningKeyLength, &keys->signingKeyPem, &reason);
    if (error != 0 && error != ENOENT) {
        std::fprintf(stderr, "%s: refusing %s: %s\n", kProgram, signingPath.c_str(), reason.c_str());
        return false;
    }
    keys->madeSigningKey = error == ENOENT;

    const std::string rc4Path = directory + "/rc4.key";
    error = ReadKeyFile(rc4Path, kRc4KeyLength, &keys->rc4Key, &reason);
    if (error == 0 && keys->rc4Key.size() != kRc4KeyLength) {
        error = EINVAL;
        reason = "it does not hold exactly 256 bytes";
    }
    if (error != 0 && error != ENOENT) {
        std::fprintf(stderr, "%s: refusing %s: %s\n", kProgram, rc4Path.c_str(), reason.c_str());
        return false;
    }
    keys->madeRc4Key = error == ENOENT;
    return true;
}

// Encodes the run's global set (blocking the digests), signs and serves it as the manifest of
// the version, with a tag naming the set and its key. False (said on stderr) on failure.
bool PublishSet(ArtifactServerPeer& peer, const std::string& rc4Key, const std::string& rc4Identifier,
                const std::vector<std::string>& blocked, const std::string& version, size_t* count) {
    std::vector<ArtifactServerPeer::ManifestArtifact> artifacts;
    for (auto& [identifier, decoded] : gardelin::testing::RunGlobalArtifacts(blocked)) {
        ArtifactServerPeer::ManifestArtifact artifact;
        artifact.identifier = identifier;
        artifact.relativeUrl = kArtifactBase + identifier;
        artifact.decoded = decoded;
        if (!Compress(decoded, &artifact.encoded)) {
            std::fprintf(stderr, "%s: cannot compress the artifact %s\n", kProgram, identifier.c_str());
            return false;
        }
        Rc4(rc4Key, &artifact.encoded);
        artifact.compression = "zlib";
        artifact.encryption = rc4Identifier;
        peer.SetGlobalArtifactEncoded(artifact.relativeUrl, artifact.encoded);
        artifacts.push_back(std::move(artifact));
    }
    const std::string manifestJson = ArtifactServerPeer::BuildManifestJson(version, artifacts);
    if (!peer.SetGlobalManifest(manifestJson)) {
        std::fprintf(stderr, "%s: cannot sign the manifest\n", kProgram);
        return false;
    }
    // The tag names the set and its key, not the archive (whose entries carry the time they
    // were packed): with kept keys a later start serves the same tag, and an agent holding
    // the set finds it up to date rather than fetching it again.
    peer.SetEtag(ArtifactServerPeer::Sha256Hex(manifestJson + peer.PublicKeyPem()).substr(0, 32));
    *count = artifacts.size();
    return true;
}

// SIGUSR1: the next set (see the top of this file).
bool PublishNextSet(ArtifactServerPeer& peer, const std::string& rc4Key, const std::string& rc4Identifier,
                    std::vector<std::string>* blocked, int generation, const std::string& failOnce) {
    blocked->push_back(ArtifactServerPeer::Sha256Hex("gardelin-run-set-" + std::to_string(generation)));
    const std::string version = "1.0." + std::to_string(generation);
    size_t count = 0;
    if (!PublishSet(peer, rc4Key, rc4Identifier, *blocked, version, &count)) return false;
    if (!failOnce.empty()) {
        ArtifactServerPeer::Fault fault;
        fault.status = 500;
        fault.times = 1;
        peer.SetFault(peer.GlobalArtifactPath(kArtifactBase + failOnce), fault);
    }
    std::printf("%s: published set %s (entity tag \"%s\")%s%s\n", kProgram, version.c_str(), peer.Etag().c_str(),
                failOnce.empty() ? "" : ", failing once: ", failOnce.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string stateDirectory;
    std::string keyDirectory;
    std::string manifestPath = ArtifactServerPeer::Options().manifestPath;
    std::vector<std::string> blocked;
    std::string failOnce;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--port" && hasValue) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return Usage();
        } else if (argument == "--state" && hasValue) {
            stateDirectory = argv[++i];
        } else if (argument == "--keys" && hasValue) {
            keyDirectory = argv[++i];
        } else if (argument == "--block-sha256" && hasValue) {
            const std::string digest = argv[++i];
            if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
                return Usage();
            }
            blocked.push_back(digest);
        } else if (argument == "--fail-once" && hasValue) {
            failOnce = argv[++i];
            if (failOnce.empty() || failOnce.find('/') != std::string::npos) return Usage();
        } else if (argument == "--manifest-path" && hasValue) {
            manifestPath = argv[++i];
            if (manifestPath.empty() || manifestPath.front() != '/') return Usage();
        } else {
            return Usage();
        }
    }
    if (port < 0 || stateDirectory.empty()) return Usage();

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Keys keys;
    if (!keyDirectory.empty() && !LoadKeys(keyDirectory, &keys)) return 1;
    if (keys.rc4Key.empty()) {
        keys.rc4Key.resize(kRc4KeyLength);
        unsigned char* bytes = reinterpret_cast<unsigned char*>(keys.rc4Key.data());
        if (RAND_bytes(bytes, static_cast<int>(kRc4KeyLength)) != 1) {
            std::fprintf(stderr, "%s: cannot make an RC4 key\n", kProgram);
            return 1;
        }
    }
    const std::string rc4Identifier = "rc4-" + ArtifactServerPeer::Sha256Hex(keys.rc4Key).substr(0, 32);

    ArtifactServerPeer::Options options;
    options.http.tls = false;
    options.http.port = static_cast<int>(port);
    options.manifestPath = manifestPath;
    options.globalBase = "";
    // The size of the agent's own built-in key.
    options.keyBits = 4096;
    options.signingKeyPem = keys.signingKeyPem;
    ArtifactServerPeer peer(options);

    size_t artifactCount = 0;
    if (!PublishSet(peer, keys.rc4Key, rc4Identifier, blocked, "1.0.0", &artifactCount)) {
        std::fprintf(stderr, "%s: %s\n", kProgram,
                     keys.signingKeyPem.empty() ? "no key pair was made" : "the kept signing key does not load");
        return 1;
    }
    if (!peer.Start()) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%ld\n", kProgram, port);
        return 1;
    }

    if (!keyDirectory.empty()) {
        const std::string signingKey = peer.SigningKeyPem();
        if (keys.madeSigningKey && !WriteRootOnlyFile(keyDirectory, "signing-key.pem", signingKey)) return 1;
        if (keys.madeRc4Key && !WriteRootOnlyFile(keyDirectory, "rc4.key", keys.rc4Key)) return 1;
    }
    // Port 0 lets the system pick a free port; the origin file names the one taken.
    const std::string origin = "http://127.0.0.1:" + std::to_string(peer.Http().Port());
    if (!WriteRootOnlyFile(stateDirectory, "artifact-manifest-key.pem", peer.PublicKeyPem()) ||
        !WriteRootOnlyFile(stateDirectory, "artifact-rc4.key", keys.rc4Key) ||
        !WriteRootOnlyFile(stateDirectory, "artifact-rc4.id", rc4Identifier + "\n") ||
        !WriteRootOnlyFile(stateDirectory, "artifact-origin.url", origin + "\n")) {
        return 1;
    }
    std::printf("%s: global manifest at %s (entity tag \"%s\", %zu artifacts)\n", kProgram,
                peer.ManifestUrl().c_str(), peer.Etag().c_str(), artifactCount);
    std::printf("%s: origin, manifest key and RC4 key written to %s\n", kProgram, stateDirectory.c_str());
    std::fflush(stdout);

    // The requests are printed as they arrive; the records are dropped now and then so that a
    // long run keeps little.
    size_t printed = 0;
    int generation = 0;
    const timespec second{1, 0};
    for (;;) {
        siginfo_t info;
        const int received = sigtimedwait(&stopSignals, &info, &second);
        if (received == SIGUSR1) {
            if (!PublishNextSet(peer, keys.rc4Key, rc4Identifier, &blocked, ++generation, failOnce)) break;
        } else if (received > 0) {
            break;
        }
        const std::vector<gardelin::testing::RecordedRequest> requests = peer.Requests();
        for (size_t i = printed; i < requests.size(); ++i) {
            std::printf("%s: %s %s\n", kProgram, requests[i].method.c_str(), requests[i].path.c_str());
        }
        printed = requests.size();
        if (printed > 1000) {
            peer.Http().ClearRequests();
            printed = 0;
        }
        std::fflush(stdout);
    }
    peer.Stop();
    std::printf("%s: stopped\n", kProgram);
    return 0;
}
