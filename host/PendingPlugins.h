// Plugins whose subsystems have not landed yet, as the plugin table loads them.
//
// Each has its right name and a shutdown that does nothing. The ones that own a configuration
// section register a callback for it at init, so that every policy apply hands the section
// over and records the section's actions, as the real component will: a policy response in
// which a component's action is missing counts as a failed apply. The recorded messages say
// that the component is not part of this build.
#pragma once

#include <string>

#include "host/Plugin.h"

namespace gardelin::PendingPlugins {

// The entry points of the named plugin: for "fileScore", "ransomware" and "osintegration" a
// plugin whose init registers its section's callback (a registration failure fails the
// init), for any other name MakeStubPlugin.
PluginEntryPoints Make(std::string name);

}  // namespace gardelin::PendingPlugins
