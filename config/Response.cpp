#include "config/Response.h"

#include <array>
#include <initializer_list>
#include <map>

#include "datamodel/Vector.h"
#include "foundation/Logging.h"

namespace gardelin::Response {

namespace {
constexpr char kLogSource[] = "PolicyResponse";

constexpr char kActions[] = "actions";
constexpr char kMessage[] = "message";
constexpr char kStatus[] = "status";
constexpr char kName[] = "name";

// Indexed by code: the table lists the codes in order from 0 (checked below).
constexpr std::array<const char*, PolicyAction::Count> kActionNames = {
#define GARDELIN_POLICY_ACTION_NAME(code, name, text) text,
    GARDELIN_POLICY_ACTION_TABLE(GARDELIN_POLICY_ACTION_NAME)
#undef GARDELIN_POLICY_ACTION_NAME
};

constexpr bool CodesAreInOrder() {
    int32_t next = 0;
#define GARDELIN_POLICY_ACTION_CHECK(code, name, text) \
    if (code != next++) return false;
    GARDELIN_POLICY_ACTION_TABLE(GARDELIN_POLICY_ACTION_CHECK)
#undef GARDELIN_POLICY_ACTION_CHECK
    return next == PolicyAction::Count;
}
static_assert(CodesAreInOrder(), "policy action codes must run from 0 without gaps");

// The configurations a user sees and the actions each rests on, in ascending code order.
// Every code lies in at least one set, so the overall status covers all actions.
struct ConfigurationSet {
    const char* name;
    bool diagnostic;
    std::initializer_list<int32_t> actions;
};

const ConfigurationSet kConfigurations[] = {
    {"malware", false, {0, 1, 2, 3, 4, 7, 8, 9, 10, 12, 13, 14, 15, 17, 18, 30, 31}},
    {"ransomware", true, {0, 1, 2, 3, 4, 10, 12, 13, 15, 30, 31, 32, 33}},
    {"antivirus_registration", false, {0, 1, 4, 34, 35}},
    {"events", false, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
    {"streaming", false, {0, 1, 4, 5, 6}},
    {"logging", false, {0, 1, 4, 28, 29}},
};

bool IsKnownStatus(ActionStatus status) {
    return status == ActionStatus::Success || status == ActionStatus::Warning ||
           status == ActionStatus::Failure;
}

using CollectedStatuses = std::map<int32_t, ActionStatus>;

// Folds the statuses of one configuration's actions into its "status" and "concerned_actions"
// and raises the overall status. An unreadable status (0) counts as failure and fails the fold.
Status MapActionsToConfiguration(const char* configurationName, Map& configuration,
                                 std::initializer_list<int32_t> actions, const CollectedStatuses& statuses,
                                 std::map<int32_t, bool>& folded, ActionStatus& overall) {
    Status result = Status::Success;
    ActionStatus configurationStatus = ActionStatus::Success;
    Status status = configuration.EnsureVector("concerned_actions");
    if (status != Status::Success) return GLOG_FAIL(status);
    for (int32_t code : actions) {
        const std::string actionName = ActionName(code);
        ActionStatus collected = ActionStatus::Failure;
        auto found = statuses.find(code);
        if (found == statuses.end()) {
            GLOG(Logging::Error, "Action %d did not record a result", static_cast<int>(code));
        } else {
            collected = found->second;
            folded[code] = true;
        }
        GLOG(Logging::Info, "MapActionsToConfiguration: %s | %d | %s", configurationName,
             static_cast<int>(collected), actionName.c_str());

        if (!IsKnownStatus(collected)) {
            configurationStatus = ActionStatus::Failure;
            GLOG(Logging::Error, "Setting %s to failure because of missing %s status", configurationName,
                 actionName.c_str());
            result = Status::UnexpectedFailure;
            overall = ActionStatus::Failure;
        } else {
            if (collected > configurationStatus) {
                configurationStatus = collected;
                // The action's own failure was logged where it was found and its result is
                // recorded at info; raising the configuration's status is bookkeeping.
                GLOG(Logging::Info, "Setting %s to %s because of %s status", configurationName,
                     StatusName(configurationStatus).c_str(), actionName.c_str());
            }
            if (collected > overall) overall = collected;
        }

        status = configuration.AppendString("concerned_actions", actionName);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
        }
    }
    status = configuration.SetString(kStatus, StatusName(configurationStatus));
    if (status != Status::Success) {
        GLOG_STATUS(status);
        result = status;
    }
    if (result != Status::Success) return GLOG_FAIL(result);
    return Status::Success;
}

// Finds the entry of "actions" named `name` in the response; -7 (NotFound) when there is none.
Status FindActionEntry(const Map& response, const std::string& name, Map* entry) {
    Vector* actions = nullptr;
    Status status = response.GetVector(kActions, &actions);
    if (status != Status::Success) return status;
    for (size_t i = 0; i < actions->Size(); ++i) {
        Map candidate;
        if (actions->GetMapAt(i, &candidate) != Status::Success) continue;
        std::string candidateName;
        if (candidate.GetString(kName, &candidateName) != Status::Success) continue;
        if (candidateName == name) {
            *entry = std::move(candidate);
            return Status::Success;
        }
    }
    return Status::NotFound;
}

// Builds the "response" tree (its five configurations and the ransomware diagnostic) and
// folds every collected action into it.
Status BuildConfigurations(Map& document, const CollectedStatuses& statuses, ActionStatus& overall) {
    Status result = Status::Success;
    overall = ActionStatus::Success;

    // A fresh tree, so a document built from an earlier one never doubles its action lists.
    Status status = document.SetValue("response", Map::Create());
    Map responseTree;
    if (status == Status::Success) status = document.GetMap("response", &responseTree);
    Map configurations;
    Map diagnostic;
    if (status == Status::Success) status = responseTree.GetOrAddMap("configurations", &configurations);
    if (status == Status::Success) status = responseTree.GetOrAddMap("diagnostic", &diagnostic);
    if (status != Status::Success) return GLOG_FAIL(status);

    std::map<int32_t, bool> folded;
    for (const ConfigurationSet& set : kConfigurations) {
        Map configuration;
        status = (set.diagnostic ? diagnostic : configurations).GetOrAddMap(set.name, &configuration);
        if (status == Status::Success) {
            status =
                MapActionsToConfiguration(set.name, configuration, set.actions, statuses, folded, overall);
        }
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
        }
    }

    for (const auto& [code, collected] : statuses) {
        (void)collected;
        if (folded.count(code) == 0) {
            GLOG(Logging::Error, "Action %d was not mapped back to any configurations",
                 static_cast<int>(code));
            result = Status::UnexpectedFailure;
        }
    }
    if (result != Status::Success) return GLOG_FAIL(result);
    return Status::Success;
}

}  // namespace

std::string ActionName(int32_t action) {
    if (action < 0 || action >= PolicyAction::Count) {
        GLOG(Logging::Error, "Unknown action %d", static_cast<int>(action));
        return "unknown_action";
    }
    return kActionNames[static_cast<size_t>(action)];
}

std::string StatusName(ActionStatus status) {
    switch (status) {
        case ActionStatus::Success: return "success";
        case ActionStatus::Warning: return "warning";
        case ActionStatus::Failure: return "failure";
        default: return "unknown";
    }
}

ActionStatus ParseStatus(const std::string& text) {
    if (text == "success") return ActionStatus::Success;
    if (text == "warning") return ActionStatus::Warning;
    if (text == "failure") return ActionStatus::Failure;
    GLOG(Logging::Error, "Invalid action status: %s", text.c_str());
    return ActionStatus::Unknown;
}

Status SetActionResult(Map& response, int32_t action, const std::string& message, ActionStatus status) {
    const std::string name = ActionName(action);
    const std::string text = StatusName(status);
    Status result = Status::Success;

    bool found = false;
    Vector* actions = nullptr;
    Status lookup = response.GetVector(kActions, &actions);
    if (lookup == Status::Success) {
        for (size_t i = 0; i < actions->Size(); ++i) {
            Map entry;
            if (actions->GetMapAt(i, &entry) != Status::Success) continue;
            std::string entryName;
            if (entry.GetString(kName, &entryName) != Status::Success || entryName != name) continue;
            found = true;

            std::string current;
            (void)entry.GetString(kStatus, &current);
            // A recorded status is never lowered: a failure stays, a warning yields only to a
            // warning or a failure.
            if (current == "failure" || (current == "warning" && status == ActionStatus::Success)) {
                GLOG(Logging::Info, "Logging but not setting action result, already set to higher status");
                continue;
            }
            Status set = entry.SetString(kMessage, message);
            if (set == Status::Success) set = entry.SetString(kStatus, text);
            if (set != Status::Success) {
                GLOG_STATUS(set);
                result = set;
            }
        }
    } else if (lookup != Status::NotFound) {
        // "actions" holds something other than a list: nothing can be recorded.
        GLOG_STATUS(lookup);
        result = lookup;
        found = true;
    }

    if (!found) {
        Map entry;
        Status set = entry.SetString(kMessage, message);
        if (set == Status::Success) set = entry.SetString(kStatus, text);
        if (set == Status::Success) set = entry.SetString(kName, name);
        if (set == Status::Success) set = response.AppendMap(kActions, entry);
        if (set != Status::Success) {
            GLOG_STATUS(set);
            result = set;
        }
    }

    GLOG(Logging::Info, "Policy action %s: %s - %s", name.c_str(), text.c_str(), message.c_str());
    return result;
}

void RecordAction(Map& response, int32_t action, const std::string& message, Status status) {
    ActionStatus actionStatus = ActionStatus::Failure;
    if (status == Status::Success) {
        actionStatus = ActionStatus::Success;
    } else if (Status::IsWarning(status)) {
        actionStatus = ActionStatus::Warning;
    }
    (void)SetActionResult(response, action, message, actionStatus);
}

std::vector<int32_t> UnsuccessfulActions(const Map& response) {
    std::vector<int32_t> codes;
    for (int32_t code = 0; code < PolicyAction::Count; ++code) {
        Map entry;
        if (FindActionEntry(response, ActionName(code), &entry) != Status::Success) continue;
        std::string text;
        if (entry.GetString(kStatus, &text) != Status::Success || text != StatusName(ActionStatus::Success))
            codes.push_back(code);
    }
    return codes;
}

Status Create(Map* out, ActionStatus* overall, const Unicode& name, const Unicode& id,
              const Unicode& policyVersion, const Unicode& configVersion, const Map& response) {
    if (out == nullptr || overall == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Map& document = *out;
    Status result = Status::Success;

    Status status = document.CopyFrom(response);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        result = status;
    }

    // Collect every action's status; an action nobody recorded becomes a warning.
    CollectedStatuses statuses;
    bool missing = false;
    for (int32_t code = 0; code < PolicyAction::Count; ++code) {
        Map entry;
        if (FindActionEntry(document, ActionName(code), &entry) == Status::Success) {
            std::string text;
            status = entry.GetString(kStatus, &text);
            if (status != Status::Success) {
                GLOG_STATUS(status);
                result = status;
                continue;
            }
            statuses[code] = ParseStatus(text);
            continue;
        }
        status = SetActionResult(document, code, "No action taken", ActionStatus::Warning);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
        }
        statuses[code] = ActionStatus::Warning;
        missing = true;
    }
    if (missing) {
        GLOG_STATUS(Status::UnexpectedFailure);
        result = Status::UnexpectedFailure;
    }

    ActionStatus folded = ActionStatus::Success;
    status = BuildConfigurations(document, statuses, folded);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        result = status;
    }

    // The overall status is final before its text is written, so the document never says
    // less than the caller is told.
    *overall = result == Status::Success ? folded : ActionStatus::Failure;

    struct Field {
        const char* key;
        const Unicode& value;
    };
    const Field fields[] = {
        {"name", name},
        {"id", id},
        {"version", configVersion},
        {"gardelin_policy_version", policyVersion},
    };
    for (const Field& field : fields) {
        status = document.SetUnicode(field.key, field.value);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            result = status;
            *overall = ActionStatus::Failure;
        }
    }
    status = document.SetString(kStatus, StatusName(*overall));
    if (status != Status::Success) {
        GLOG_STATUS(status);
        result = status;
        *overall = ActionStatus::Failure;
    }
    return result;
}

}  // namespace gardelin::Response
