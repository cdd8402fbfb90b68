// The file classifier: builds a model's classifier and YARA rules, and scores one file.
#include <atomic>
#include <new>
#include <string>

#include "fileanalysis/FileInfo.h"
#include "fileanalysis/PeFeatures.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "protection/MalwareModel.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "FileClassifier";

std::atomic<uint64_t> scratchCounter{0};
}  // namespace

MalwareModel::~MalwareModel() {
    if (classifier_ != nullptr) Classifier::Destroy(classifier_);
}

SharedHandle<MalwareModel> MalwareModel::Load(const std::string& identifier, const std::string& modelText,
                                              const std::string& modelDigest, const std::string& version,
                                              double threshold, SharedHandle<FilterList> allowList,
                                              const std::string& allowListDigest, SharedHandle<FilterList> blockList,
                                              const std::string& blockListDigest, int32_t modelType,
                                              const std::string& ngramText, ModelRules rules, Status* status) {
    Status ignored;
    Status& result = status != nullptr ? *status : ignored;
    if (modelText.empty() || allowList.IsEmpty() || blockList.IsEmpty()) {
        result = GLOG_FAIL(Status::InvalidParameter);
        return {};
    }
    uint32_t featureCount = 0;
    switch (modelType) {
        case kExecutableModel:
            featureCount = kExecutableFeatureCount;
            break;
        case kDocumentModel:
            featureCount = kDocumentFeatureCount;
            break;
        default:
            result = GLOG_FAIL(Status::UnexpectedFailure);
            return {};
    }

    ClassifierObject* classifier =
        Classifier::Create(modelText.data(), modelText.size(), identifier.data(),
                           static_cast<uint32_t>(identifier.size()), version.data(),
                           static_cast<uint32_t>(version.size()), featureCount);
    if (classifier == nullptr) {
        result = GLOG_FAIL(Status::OutOfMemory);
        return {};
    }
    for (double& slot : classifier->thresholds) slot = threshold;

    SharedHandle<MalwareModel> model(new (std::nothrow) MalwareModel());
    if (model.IsEmpty()) {
        Classifier::Destroy(classifier);
        result = GLOG_FAIL(Status::OutOfMemory);
        return {};
    }
    model->classifier_ = classifier;
    model->identifier_ = identifier;
    model->version_ = version;
    model->modelText_ = modelText;
    model->modelDigest_ = modelDigest;
    model->threshold_ = threshold;
    model->allowList_ = std::move(allowList);
    model->allowListDigest_ = allowListDigest;
    model->blockList_ = std::move(blockList);
    model->blockListDigest_ = blockListDigest;
    model->modelType_ = modelType;
    model->ngramText_ = ngramText;

    // Rule failures do not fail the model: without its rules only the rule-hit features
    // of an image stay empty.
    if (YaraLib::Get() == nullptr) {
        GLOG_STATUS(Status::InvalidState);
    } else if (rules == ModelRules::Install) {
        (void)model->BuildRules(kModelRuleSetIdentifier, false);
    } else {
        const std::string scratch =
            std::string(kModelRuleSetIdentifier) + "-validation-" + std::to_string(++scratchCounter);
        (void)model->BuildRules(scratch, true);
    }
    result = Status::Success;
    return model;
}

Status MalwareModel::BuildRules(const std::string& identifier, bool scratch) const {
    YaraLib* yara = YaraLib::Get();
    if (yara == nullptr) return GLOG_FAIL(Status::InvalidState);
    std::string ngramRules;
    if (!ngramText_.empty()) {
        const Status status = PeFeatures::BuildNgramRules(ngramText_, kFirstNgramRule, &ngramRules);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    std::string stringRules;
    Status status = PeFeatures::BuildBadStringRules(kFirstBadStringRule, &stringRules);
    if (status != Status::Success) return GLOG_FAIL(status);
    const std::string ruleText = ngramRules + stringRules;

    if (!scratch) {
        // The live set goes first: a model whose rules do not compile runs without rules
        // rather than with another model's.
        const Status removed = yara->RemoveRules(identifier);
        if (removed != Status::Success && removed != Status::NotFound) GLOG_STATUS(removed);
    }
    status = yara->AddRules(ruleText.c_str(), identifier, version_);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (scratch) {
        const Status removed = yara->RemoveRules(identifier);
        if (removed != Status::Success) GLOG_STATUS(removed);
    }
    return Status::Success;
}

Status MalwareModel::InstallRules() const { return BuildRules(kModelRuleSetIdentifier, false); }

Status MalwareModel::Classify(const SharedHandle<Buffer>& data, const Unicode& scanPath,
                              MalwareClassification* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const bool fromBytes = !data.IsEmpty() && !data->IsEmpty();
    SharedHandle<FileInfo> info = fromBytes ? FileInfo::CreateFromBuffer(data) : FileInfo::CreateFromPath(scanPath);
    if (info.IsEmpty()) return GLOG_FAIL(Status::InvalidFile);
    info->SetPath(scanPath);
    if (classifier_ == nullptr) return GLOG_FAIL(Status::InvalidState);

    float* features = nullptr;
    uint32_t count = 0;
    // Without bytes in memory the features come from the file itself.
    Status status = fromBytes ? info->GetFeaturesFromBuffer(data, &features, &count)
                              : info->GetFeaturesFromPath(scanPath, &features, &count);
    if (status != Status::Success) {
        Memory::Free(features);
        return GLOG_FAIL(status);
    }
    float score = 0.0f;
    status = Classifier::Evaluate(classifier_, features, count, &score);
    Memory::Free(features);
    if (status != Status::Success) return GLOG_FAIL(status);

    out->score = score;
    out->identifier = identifier_;
    out->version = Version::Parse(version_);
    return Status::Success;
}

}  // namespace gardelin
