// gardelin-docstore-peer: the tests' document-store peer as a program, so that an agent run
// on this machine has a store to send to and its owner can watch the documents arrive.
//
//   gardelin-docstore-peer [--port N]... [--tls --ca-file PATH] [--documents PATH] [--health STATUS]
//
// Serves on 127.0.0.1 only, one node per --port (9200 when none is given). With --tls the
// nodes use a certificate of a CA made at start, whose PEM text goes to the --ca-file.
// Every accepted document is appended to the --documents NDJSON file when one is named, and
// a line per second with new documents is printed. SIGINT or SIGTERM stops it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/peers/DocumentStorePeer.h"
#include "tests/peers/TestCertificates.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: gardelin-docstore-peer [--port N]... [--tls --ca-file PATH] [--documents PATH] "
                 "[--health STATUS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    gardelin::testing::DocumentStorePeer::Options options;
    std::string caFile;
    std::string health = "green";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--port" && hasValue) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port <= 0 || port > 65535) return Usage();
            options.ports.push_back(static_cast<int>(port));
        } else if (argument == "--tls") {
            options.tls = true;
        } else if (argument == "--ca-file" && hasValue) {
            caFile = argv[++i];
        } else if (argument == "--documents" && hasValue) {
            options.documentsFile = argv[++i];
        } else if (argument == "--health" && hasValue) {
            health = argv[++i];
        } else {
            return Usage();
        }
    }
    if (options.ports.empty()) options.ports.push_back(9200);
    if (options.tls && caFile.empty()) return Usage();
    options.nodes = options.ports.size();

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (options.tls &&
        !gardelin::testing::WriteTextFile(caFile, gardelin::testing::TestCertificates::Shared().ca.certificatePem)) {
        std::fprintf(stderr, "gardelin-docstore-peer: cannot write %s\n", caFile.c_str());
        return 1;
    }
    gardelin::testing::DocumentStorePeer peer(options);
    if (!peer.Start()) {
        std::fprintf(stderr, "gardelin-docstore-peer: cannot listen on the given ports of 127.0.0.1\n");
        return 1;
    }
    peer.SetHealthStatus(health);
    for (size_t node = 0; node < peer.NodeCount(); ++node) {
        std::printf("gardelin-docstore-peer: node %zu at %s\n", node, peer.Url(node).c_str());
    }
    std::fflush(stdout);

    size_t total = 0;
    const timespec second{1, 0};
    for (;;) {
        siginfo_t info;
        if (sigtimedwait(&stopSignals, &info, &second) > 0) break;
        // The records are the tests' view; a long run keeps only the count.
        const size_t stored = peer.DocumentCount();
        peer.ClearExchanges();
        if (stored == 0) continue;
        const std::vector<gardelin::testing::DocumentStorePeer::StoredDocument> documents = peer.Documents();
        peer.ClearDocuments();
        total += documents.size();
        std::printf("gardelin-docstore-peer: %zu documents stored (%zu in all), the newest in %s\n",
                    documents.size(), total, documents.back().index.c_str());
        std::fflush(stdout);
    }
    peer.Stop();
    std::printf("gardelin-docstore-peer: stopped after %zu documents\n", total);
    return 0;
}
