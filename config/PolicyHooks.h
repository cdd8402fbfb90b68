// PolicyHooks: the narrow way by which the policy apply reaches the subsystems above the
// configuration library at run time: the document output (to store the applied-policy
// document), the metadata thread (to send a metadata document off schedule), the
// management-agent link (whether it is connected) and the driver link (told when every
// section of an apply has been configured).
//
// Each of those libraries installs its routine when the program starts, before the policy
// plugin is loaded (Outputs::InstallConfigHooks, AgentComms::InstallConfigHooks); tests
// install what they need; the kernel plugin installs the sections routine at its init
// (collection/Vellick.h). Until a routine is installed the call answers -106 "Not supported",
// the agent counts as not connected and the end of the sections is told to nobody.
//
// Threads: installing and calling are safe from any thread; a routine stays installed until
// replaced (null uninstalls it).
#pragma once

#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin::PolicyHooks {

// Stores a finished document by its "event.id" and "data_stream.dataset".
using DocumentSender = Status (*)(const Map& document);
// Wakes the metadata thread so that a metadata document goes out now.
using MetadataTrigger = void (*)();
// Whether the link to the management agent is connected.
using ConnectionQuery = bool (*)();
// Every section callback of an apply has run (whatever each one answered); called on the
// applying thread with the apply's lock held, before the apply waits for the management agent.
using SectionsConfigured = void (*)();

void SetDocumentSender(DocumentSender sender);
void SetMetadataTrigger(MetadataTrigger trigger);
void SetConnectionQuery(ConnectionQuery query);
void SetSectionsConfigured(SectionsConfigured routine);

// The installed sender's status, or -106 (NotSupported).
Status SendDocument(const Map& document);
// 0 once the installed trigger ran, or -106 (NotSupported).
Status SendOffSchedule();
// The installed query's answer; false while none is installed.
bool IsAgentConnected();
// Runs the installed routine, if any.
void NotifySectionsConfigured();

}  // namespace gardelin::PolicyHooks
