// The policy apply's hooks into the libraries above it: refused until the document output,
// the metadata thread and the management-agent link install their routines, then forwarded
// to the real ones.
#include <gtest/gtest.h>

#include "agentcomms/AgentComms.h"
#include "agentcomms/ConfigHooks.h"
#include "config/PolicyHooks.h"
#include "datamodel/Map.h"
#include "foundation/testing/LogCapture.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/ConfigHooks.h"

namespace gardelin {
namespace {

using testing::LogCapture;

void Uninstall() {
    PolicyHooks::SetDocumentSender(nullptr);
    PolicyHooks::SetMetadataTrigger(nullptr);
    PolicyHooks::SetConnectionQuery(nullptr);
}

TEST(PolicyHooksTest, NotSupportedUntilInstalledThenForwardedToTheRealRoutines) {
    Uninstall();
    AgentComms::SetConnectedForTesting(true);
    Map document;
    ASSERT_EQ(document.FromJson(R"({"event":{"id":"e-1"},"data_stream":{"dataset":"gardelin.policy"}})"),
              Status::Success);
    {
        LogCapture log;
        EXPECT_EQ(PolicyHooks::SendDocument(document), Status::NotSupported);
        EXPECT_EQ(PolicyHooks::SendOffSchedule(), Status::NotSupported);
        EXPECT_FALSE(PolicyHooks::IsAgentConnected());
        EXPECT_FALSE(log.Contains("Sending off-schedule metadata message"));
        EXPECT_EQ(log.Count("Function returned error status (Not supported)"), 2u);
    }

    Outputs::InstallConfigHooks();
    AgentComms::InstallConfigHooks();
    {
        LogCapture log;
        // The output's own checks run: a document without its routing keys is refused.
        EXPECT_EQ(PolicyHooks::SendDocument(Map()), Status::UnexpectedFailure);
        EXPECT_EQ(PolicyHooks::SendDocument(document), BrindlebaseComms::SendDocument(document));
        EXPECT_EQ(PolicyHooks::SendOffSchedule(), Status::Success);
        EXPECT_TRUE(log.Contains("Sending off-schedule metadata message"));
    }
    EXPECT_TRUE(PolicyHooks::IsAgentConnected());
    AgentComms::SetConnectedForTesting(false);
    EXPECT_FALSE(PolicyHooks::IsAgentConnected());
}

}  // namespace
}  // namespace gardelin
