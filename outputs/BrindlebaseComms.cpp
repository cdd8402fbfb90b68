#include "outputs/BrindlebaseComms.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "config/Policy.h"
#include "config/Response.h"
#include "config/SectionConfigs.h"
#include "datamodel/MapMsgpack.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/HttpClientRedaction.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/Utils.h"
#include "outputs/DocumentLogReplay.h"
#include "outputs/DocumentLogging.h"
#include "outputs/LogFiles.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "BrindlebaseComms";
constexpr char kLastIdFileName[] = "last-document-id.json";
constexpr char kLastIdMember[] = "last-document-id";
constexpr uint32_t kLastIdReadLimit = 1073741824;

// The configuration's document kinds in the order their datasets enter the map: alerts,
// diagnostic, library, registry, security, network, process, file, metadata, policy,
// metrics. The first stream to claim a dataset keeps it.
constexpr std::array<int32_t, BrindlebaseCommsConfig::kDataStreamCount> kDatasetOrder = {1, 11, 3, 6, 7, 4,
                                                                                         5, 2, 8, 9, 10};

std::mutex g_optionsLock;
BrindlebaseComms::Options g_options;
std::atomic<BrindlebaseComms::PublishedHook> g_publishedHook{nullptr};

void FillDefaultDatasets(std::map<std::string, DataStreamIndex>* datasets) {
    datasets->clear();
    for (const auto& [dataset, index] : DefaultDatasets()) datasets->emplace(dataset, index);
}

std::string LastIdPath() {
    std::string directory = BrindlebaseComms::GetOptions().stateDirectory;
    if (directory.empty()) directory = InstallLib::GetStateDirectory().GetUtf8(true);
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory + "/" + kLastIdFileName;
}

void JoinAndReset(Thread& thread) {
    const int32_t state = thread.GetState();
    if (state == Thread::kStateRunning || state == Thread::kStateFinished) (void)thread.Join();
    (void)thread.Reset();
}

void Dropped(const Map& document) {
    std::string json;
    (void)document.ToJson(&json);
    GLOG(Logging::Debug, "Dropped document %s", json.c_str());
}

// The document log's way out for a record it cannot keep (a full disk): sent as it is,
// outside the log, so the resume point never names it.
bool SendUnlogged(const DocumentRecord& record) {
    BrindlebaseComms::State& state = BrindlebaseComms::GetState();
    const auto index = static_cast<DataStreamIndex>(record.index);
    if (!IsLoggedStream(index)) return false;
    // Leave the replay its room: it fills the queue up to three quarters.
    if (state.queue.Size() >= static_cast<size_t>(state.queue.Capacity()) * 3 / 4) return false;
    std::string json = DocumentTexts::Take();
    if (Deserializer::MsgpackToJson(record.body, &json) != Status::Success) {
        DocumentTexts::Give(std::move(json));
        return false;
    }
    auto bulk = MakeShared<BulkDocument>();
    if (!bulk) return false;
    bulk->index = index;
    bulk->json = std::move(json);
    bulk->id = record.id;
    bulk->unlogged = true;
    return state.queue.TryPush(std::move(bulk));
}

Status LogDocument(BrindlebaseComms::State& state, const Map& document, const std::string& id, DataStreamIndex index) {
    auto record = MakeShared<DocumentRecord>();
    if (!record) return GLOG_FAIL(Status::OutOfMemory);
    Status status = document.ToMsgpack(&record->body);
    if (status != Status::Success) return GLOG_FAIL(status);
    record->index = static_cast<int32_t>(index);
    record->id = id;
    record->reserved = 0;
    std::string kind;
    (void)Map::GetStringByPath(document, "event.kind", &kind);

    // The record is queued for the log and named the newest in one step: a replay woken
    // by the name finds the record on its way to the store (it waits for the writer), and
    // of two documents logged at once the one named newest is the one queued last, so the
    // replay's walk to it passes the other.
    state.outputCondition.Lock();
    status = DocumentLogging::Enqueue(record);
    if (status == Status::Success) {
        state.newestLoggedId = id;
        if (kind == "alert") {
            state.alertFlag = true;
            state.outputCondition.NotifyOne();
        }
    }
    state.outputCondition.Unlock();
    if (status != Status::Success) return GLOG_FAIL(status);
    if (const auto hook = g_publishedHook.load()) hook(id);
    return Status::Success;
}

Status QueueDocument(BrindlebaseComms::State& state, const Map& document, const std::string& id, DataStreamIndex index) {
    std::string json;
    Status status = document.ToJson(&json);
    if (status != Status::Success) return GLOG_FAIL(status);
    auto record = MakeShared<DocumentRecord>();
    auto bulk = MakeShared<BulkDocument>();
    if (!record || !bulk) return GLOG_FAIL(Status::OutOfMemory);
    record->index = static_cast<int32_t>(index);
    record->id = id;
    bulk->index = index;
    bulk->json = std::move(json);
    bulk->id = id;
    if (!state.queue.TryPush(std::move(bulk))) return GLOG_FAIL(Status::QueueFull);
    // The document is on its way: a copy that cannot be made for the log (logged where it
    // failed) does not make it a dropped one. The copy is for the record only; the replay
    // never sends it.
    status = document.ToMsgpack(&record->body);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return Status::Success;
    }
    (void)DocumentLogging::Enqueue(record);  // a refusal is logged there
    return Status::Success;
}

}  // namespace

BrindlebaseComms::State::State() {
    FillDefaultDatasets(&datasets);
    consumer.queue = &queue;
    consumer.stop = &consumerStop;
    consumer.outputCondition = &outputCondition;
    consumer.client = &client;
    consumer.batchMax = batchMax;
    consumer.writeLastDocumentId = WriteLastDocumentId;
}

BrindlebaseComms::State& BrindlebaseComms::GetState() {
    static State state;
    return state;
}

void BrindlebaseComms::SetOptions(const Options& options) {
    std::lock_guard<std::mutex> guard(g_optionsLock);
    g_options = options;
}

BrindlebaseComms::Options BrindlebaseComms::GetOptions() {
    std::lock_guard<std::mutex> guard(g_optionsLock);
    return g_options;
}

const char* BrindlebaseComms::Name() {
    return "brindlebaseComms";
}

Status BrindlebaseComms::HandleMessage(const char*, const std::string&) {
    return Status::NotSupported;
}

Status BrindlebaseComms::Init() {
    State& state = GetState();
    state.stop.Reset();
    state.consumerStop.Reset();
    state.queue.Reset();
    state.consumer.draining.store(false);
    state.consumer.drainDeadlineMs.store(0);
    state.consumer.timing = GetOptions().timing;
    state.drained.store(false);
    state.outputCondition.Lock();
    state.alertFlag = false;
    state.newestLoggedId.clear();
    state.outputCondition.Unlock();

    Status status = state.bulkThread.Start(BulkQueueConsumer::ThreadMain, &state.consumer);
    if (status == Status::Success) status = state.replayThread.Start(DocumentLoggingConsumer::ThreadMain, &state);
    if (status == Status::Success) status = Config::RegisterCallback(Name(), OnConfig, true);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        Shutdown();
        return status;
    }
    DocumentLogging::SetBypass(SendUnlogged);
    state.running.store(true);
    return Status::Success;
}

void BrindlebaseComms::DrainForShutdown() {
    State& state = GetState();
    if (!state.running.load() || state.drained.exchange(true)) return;
    const uint32_t drainMs = GetOptions().drainMs;
    GLOG(Logging::Info, "Sending the queued documents before shutdown (at most %u ms)", drainMs);
    // The replay stops first, so the bulk queue only shrinks from here on.
    state.stop.Set();
    state.outputCondition.Lock();
    state.outputCondition.NotifyAll();
    state.outputCondition.Unlock();
    JoinAndReset(state.replayThread);
    BulkQueueConsumer::BeginDrain(state.consumer, drainMs);
    JoinAndReset(state.bulkThread);
}

void BrindlebaseComms::Shutdown() {
    State& state = GetState();
    DocumentLogging::SetBypass(nullptr);
    state.stop.Set();
    state.consumerStop.Set();
    state.queue.Stop(true);
    state.outputCondition.Lock();
    state.outputCondition.NotifyAll();
    state.outputCondition.Unlock();
    JoinAndReset(state.replayThread);
    JoinAndReset(state.bulkThread);
    state.outputCondition.Lock();
    state.client.Reset();
    state.outputCondition.Unlock();
    state.running.store(false);
}

Status BrindlebaseComms::SendDocument(const Map& document) {
    State& state = GetState();
    std::string id;
    if (Map::GetStringByPath(document, "event.id", &id) != Status::Success) {
        GLOG(Logging::Error, "Failed to find event.id in document, ignoring");
        Dropped(document);
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    std::string dataset;
    if (Map::GetStringByPath(document, "data_stream.dataset", &dataset) != Status::Success) {
        GLOG(Logging::Error, "Failed to find data_stream.dataset in document, ignoring");
        Dropped(document);
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    int32_t index = 0;
    {
        SharedLockGuard guard(state.datasetLock);
        const auto found = state.datasets.find(dataset);
        if (found != state.datasets.end()) index = static_cast<int32_t>(found->second);
    }
    const auto stream = static_cast<DataStreamIndex>(index);
    Status status = Status::Success;
    if (IsLoggedIndex(stream)) {
        status = LogDocument(state, document, id, stream);
    } else if (index >= 9 && index <= 11) {
        status = QueueDocument(state, document, id, stream);
    } else {
        GLOG(Logging::Error, "Unknown data_stream.dataset [%s] in document, ignoring", dataset.c_str());
        status = Status::UnexpectedFailure;
    }
    if (status != Status::Success) {
        Dropped(document);
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

void BrindlebaseComms::SetPublishedHookForTesting(PublishedHook hook) {
    g_publishedHook.store(hook);
}

bool BrindlebaseComms::IsLoggedIndex(DataStreamIndex index) {
    return IsLoggedStream(index);
}

Status BrindlebaseComms::ReadLastDocumentId(std::string* id) {
    if (id == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const Unicode path(LastIdPath());
    // No file is the one case that means "nothing delivered yet".
    if (!Utils::PathExists(path)) return Status::NotFound;
    Buffer content;
    Status status = File::ReadFile(path, &content, false, kLastIdReadLimit);
    if (status != Status::Success) return GLOG_FAIL(status);
    Map map;
    status = map.FromJson(content.View());
    if (status != Status::Success) return GLOG_FAIL(status);
    std::string value;
    status = map.GetString(kLastIdMember, &value);
    if (status != Status::Success) return GLOG_FAIL(status);
    *id = std::move(value);
    return Status::Success;
}

void BrindlebaseComms::WriteLastDocumentId(const std::string& id) {
    const std::string path = LastIdPath();
    Map map;
    std::string json;
    Status status = map.SetUnicode(kLastIdMember, Unicode(id));
    if (status == Status::Success) status = map.ToJson(&json);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    // Replaced whole, so a reader never finds the file missing or torn and the replay never
    // falls back to the oldest record for that reason.
    status = LogFiles::WriteAtomically(path, Buffer(json.data(), json.size()));
    if (status != Status::Success) {
        GLOG(Logging::Error, "Failed to write the last successful id to : %s", path.c_str());
        GLOG_STATUS(Status::FileWriteFailed);
    }
}

Status BrindlebaseComms::OnConfig(SharedHandle<ConfigSection> settings, ArtifactContents*, Map* policyResponse) {
    State& state = GetState();
    const auto* config = dynamic_cast<const BrindlebaseCommsConfig*>(settings.Get());
    if (config == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        if (policyResponse != nullptr) {
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureBrindlebaseConnection,
                                            "No Brindlebase settings", ActionStatus::Failure);
        }
        return Status::Success;
    }

    state.outputCondition.Lock();
    state.sendDelayMs = config->sendDelay * 1000u;
    DocumentStoreCredentials credentials;
    credentials.username = config->username;
    credentials.password = config->password;
    credentials.apiKey = config->apiKey;
    credentials.allowPlainHttp = config->protocol == "http";

    {
        ExclusiveLockGuard guard(state.datasetLock);
        state.datasets.clear();
        for (int32_t kind : kDatasetOrder) {
            const DataStreamConfig* stream = config->DataStream(kind);
            if (stream == nullptr || stream->dataset.empty()) continue;
            state.datasets.emplace(stream->dataset, static_cast<DataStreamIndex>(DataStreamFromKind(kind)));
        }
    }
    std::map<DataStreamIndex, std::string> indexNames;
    for (int32_t kind : kDatasetOrder) {
        const DataStreamConfig* stream = config->DataStream(kind);
        if (stream == nullptr || stream->indexName.empty()) continue;
        indexNames[static_cast<DataStreamIndex>(DataStreamFromKind(kind))] = stream->indexName;
    }

    std::string failure;
    std::string warning;
    SharedHandle<DocumentStoreClient> client;
    if (config->protocol != "http" && config->protocol != "https") {
        failure = "Unsupported Brindlebase protocol";
        GLOG(Logging::Error, "Unsupported Brindlebase protocol [%s]", config->protocol.c_str());
    } else {
        std::vector<std::string> hosts;
        for (const std::string& host : config->hosts) {
            if (host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0) {
                hosts.push_back(host);
            } else {
                hosts.push_back(config->protocol + "://" + host);
            }
        }
        // The client never sends credentials without TLS unless the policy chose http: an
        // explicit http:// host then receives nothing, ever. Said now, not as a success.
        const bool hasCredentials =
            (!credentials.username.empty() && !credentials.password.empty()) || !credentials.apiKey.empty();
        std::string refused;
        size_t refusedCount = 0;
        if (hasCredentials && !credentials.allowPlainHttp) {
            for (const std::string& host : hosts) {
                if (host.rfind("http://", 0) != 0) continue;
                refused += (refused.empty() ? "" : ", ") + HttpLib::RedactUrl(host);
                ++refusedCount;
            }
        }
        if (refusedCount != 0) {
            const std::string reason = "Brindlebase host(s) " + refused +
                                       " use http while the protocol is https: credentials are never sent without TLS";
            GLOG(Logging::Error, "%s", reason.c_str());
            if (refusedCount == hosts.size()) {
                failure = reason + "; nothing can be sent";
            } else {
                warning = reason + "; the other hosts are used";
            }
        }
        if (failure.empty()) {
            client = DocumentStoreClient::Create(hosts, credentials, indexNames, config->tls, &state.consumerStop);
            if (!client) failure = "Failed to configure Brindlebase connection";
        }
    }
    state.client = client;
    if (policyResponse != nullptr) {
        if (client && !warning.empty()) {
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureBrindlebaseConnection, warning,
                                            ActionStatus::Warning);
        } else if (client) {
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureBrindlebaseConnection,
                                            "Successfully configured Brindlebase connection", ActionStatus::Success);
        } else {
            (void)Response::SetActionResult(*policyResponse, PolicyAction::ConfigureBrindlebaseConnection, failure,
                                            ActionStatus::Failure);
        }
    }
    state.outputCondition.NotifyOne();
    state.outputCondition.Unlock();
    return Status::Success;
}

}  // namespace gardelin
