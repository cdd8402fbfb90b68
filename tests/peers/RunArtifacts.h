// The global artifact set that `make run` serves (gardelin-artifact-peer): small, readable
// and valid, so that a local run loads a malware model and runs ransomware protection.
//
// - MalwareModelArtifact: the model "gardelinpe-v4-model" (JSON): a tree ensemble of one
//   tree of one leaf, so every file scores the logistic function of the leaf value -4
//   (about 0.018), below the "normal" threshold 0.5: the model loads, scores every
//   executable and finds it benign. Its n-gram list ("MZ", "PE\0\0", four NOPs) becomes the
//   YARA rules of the PE features, which the agent compiles when it loads the model.
// - RansomwareScript / RansomwareArtifact: the ransomware detection script, and the artifact
//   "diagnostic-ransomware-v1-windows" carrying it (JSON: "version", "base64_data"). The
//   script alerts once on a process that writes content looking encrypted (entropy of at
//   least kRansomwareEntropy bits a byte) into kRansomwareFiles different files within
//   kRansomwareWindowSeconds seconds, the trace of a program encrypting files in place.
// - RunGlobalArtifacts: the seven global artifacts in the agent's table order, decoded: the
//   model, its two lists and the global exception and trust lists (empty filter lists, but
//   for the model's block list, which names the files whose SHA-256 digests are given: a
//   harmless program a newcomer can watch being blocked), the diagnostic configuration (YAML)
//   that turns ransomware protection on in detect mode, and the ransomware artifact.
// - BlocklistOf: the filter list (JSON) matching any of the digests (lower-case hexadecimal
//   SHA-256 texts) in "file.hash.sha256"; an empty list without digests.
//
// Threads: no state.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gardelin::testing {

inline constexpr double kRansomwareEntropy = 7.5;
inline constexpr int kRansomwareFiles = 20;
inline constexpr int kRansomwareWindowSeconds = 60;

std::string MalwareModelArtifact();
const char* RansomwareScript();
std::string RansomwareArtifact();
std::string BlocklistOf(const std::vector<std::string>& blockedSha256);
std::vector<std::pair<std::string, std::string>> RunGlobalArtifacts(const std::vector<std::string>& blockedSha256 = {});

}  // namespace gardelin::testing
