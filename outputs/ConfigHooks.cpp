#include "outputs/ConfigHooks.h"

#include "config/PolicyHooks.h"
#include "outputs/BrindlebaseComms.h"
#include "outputs/Metadata.h"

namespace gardelin {

void Outputs::InstallConfigHooks() {
    PolicyHooks::SetDocumentSender(BrindlebaseComms::SendDocument);
    PolicyHooks::SetMetadataTrigger(Metadata::SendOffSchedule);
}

}  // namespace gardelin
