#include "tests/peers/RunArtifacts.h"

#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

namespace gardelin::testing {

namespace {

// Standard base64 of the bytes, on one line.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return out;
}

void AppendLittleEndian(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// The script's numbers are the header's constants.
constexpr char kScript[] = R"lua(
kEntropyThreshold = 7.5
kFilesForAlert = 20
kWindowSeconds = 60
-- fileOperation: 0 creation, 1 modification, 2 deletion, 3 rename, 4 overwrite
kWrites = {[0] = true, [1] = true, [4] = true}
processes = {}

function main(e)
  if not kWrites[e.fileOperation] or e.entropy < kEntropyThreshold then return true end
  local now = os.time()
  local seen = processes[e.processId]
  if seen == nil or now - seen.since > kWindowSeconds then
    seen = {since = now, files = {}, count = 0, alerted = false}
    processes[e.processId] = seen
  end
  if not seen.files[e.filePath] then
    seen.files[e.filePath] = true
    seen.count = seen.count + 1
  end
  if seen.count >= kFilesForAlert and not seen.alerted then
    seen.alerted = true
    llog("process " .. tostring(e.processId) .. " wrote high-entropy content into " ..
         tostring(seen.count) .. " files")
    local files = {}
    for path in pairs(seen.files) do
      files[#files + 1] = {path = path}
      if #files == 10 then break end
    end
    lemit({is_alert = true, pid = e.processId, score = 90, alert_files = files})
  end
  return true
end

function RemoveProcessData(pid)
  processes[pid] = nil
  return true
end

function GarbageCollect()
  collectgarbage()
  return true
end

function GetGlobals()
  return true
end
)lua";

}  // namespace

std::string MalwareModelArtifact() {
    // The classifier's blob: the tree count and two header words; per tree a word, its node
    // count and four words; per node a word, the left and right child (-1: a leaf), the
    // feature and the value's float bits.
    std::string blob;
    AppendLittleEndian(&blob, 1);  // one tree
    AppendLittleEndian(&blob, 0);
    AppendLittleEndian(&blob, 0);
    AppendLittleEndian(&blob, 0);
    AppendLittleEndian(&blob, 1);  // of one node
    for (int word = 0; word < 4; ++word) AppendLittleEndian(&blob, 0);
    AppendLittleEndian(&blob, 0);
    AppendLittleEndian(&blob, 0xffffffffu);  // no left child
    AppendLittleEndian(&blob, 0xffffffffu);  // no right child
    AppendLittleEndian(&blob, 0);            // the feature, unused by a leaf
    const float leafValue = -4.0f;
    uint32_t valueBits = 0;
    std::memcpy(&valueBits, &leafValue, sizeof(valueBits));
    AppendLittleEndian(&blob, valueBits);

    // One base64 byte sequence a line.
    std::string ngrams;
    for (const std::string& sequence : {std::string("MZ"), std::string("PE\0\0", 4), std::string("\x90\x90\x90\x90")}) {
        ngrams += Base64(sequence) + "\n";
    }
    return "{\"identifier\": \"gardelinpe-v4-model\", \"version\": \"1.0.0\",\n"
           " \"model_data\": \"" +
           Base64(blob) +
           "\",\n"
           " \"ngram_model\": {\"model_data\": \"" +
           Base64(ngrams) +
           "\"},\n"
           " \"thresholds\": {\"normal\": 0.5, \"aggressive\": 0.25}}\n";
}

const char* RansomwareScript() {
    return kScript;
}

std::string RansomwareArtifact() {
    return "{\"version\": \"1.0.0\", \"base64_data\": \"" + Base64(kScript) + "\"}\n";
}

std::string BlocklistOf(const std::vector<std::string>& blockedSha256) {
    std::string entries;
    for (const std::string& digest : blockedSha256) {
        if (!entries.empty()) entries += ",\n  ";
        entries += "{\"type\": \"simple\", \"entries\": [{\"field\": \"file.hash.sha256\", \"type\": \"exact\", "
                   "\"operator\": \"included\", \"value\": \"" +
                   digest + "\"}]}";
    }
    return entries.empty() ? "{\"entries\": []}\n" : "{\"entries\": [\n  " + entries + "\n]}\n";
}

std::vector<std::pair<std::string, std::string>> RunGlobalArtifacts(const std::vector<std::string>& blockedSha256) {
    const std::string emptyFilterList = BlocklistOf({});
    return {
        {"gardelinpe-v4-model", MalwareModelArtifact()},
        {"gardelinpe-v4-exceptionlist", emptyFilterList},
        {"gardelinpe-v4-blocklist", BlocklistOf(blockedSha256)},
        {"global-exceptionlist-windows", emptyFilterList},
        {"diagnostic-configuration-v1", "windows:\n  ransomware:\n    mode: detect\n"},
        {"diagnostic-ransomware-v1-windows", RansomwareArtifact()},
        {"global-trustlist-windows-v1", emptyFilterList},
    };
}

}  // namespace gardelin::testing
