// The applied-policy document: the policy response of an apply (and of the failed policy
// when the apply was rolled back) in a policy-response document for the document store.
#include "config/Policy.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/DocumentHeader.h"
#include "datamodel/KordexFields.h"
#include "foundation/Logging.h"
#include "foundation/Time.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Policy";

void Remember(Status step, Status* result) {
    if (step == Status::Success) return;
    GLOG_STATUS(step);
    *result = step;
}

}  // namespace

Status Config::BuildAppliedPolicyDocument(const Map& response, bool withFailed, const Map* failedResponse,
                                          Map* out) {
    if (out == nullptr || (withFailed && failedResponse == nullptr)) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    Status result = Status::Success;
    Map policy;
    Map applied;
    Remember(applied.CopyFrom(response), &result);
    Remember(policy.SetMap("applied", applied), &result);
    if (withFailed) {
        Map failed;
        Remember(failed.CopyFrom(*failedResponse), &result);
        Remember(policy.SetMap("failed", failed), &result);
    }
    Map gardelin;
    Remember(gardelin.SetMap("policy", policy), &result);
    Remember(out->SetMap("Gardelin", gardelin), &result);

    Remember(Kordex::WriteHeader(*out, DocumentKind::PolicyResponse), &result);
    TimeSpec now;
    Remember(WinTime::Now(&now), &result);
    Remember(KordexTimestamp::Write(*out, now), &result);
    Remember(KordexEvent::WriteCreated(*out, now), &result);
    Remember(KordexEvent::WriteNewId(*out), &result);
    Remember(KordexGardelin::WritePolicyArtifacts(*out), &result);
    return result;
}

}  // namespace gardelin
