// The `metadata` object of the messages the agent's components exchange through the plugin
// core: what the message is, which task it belongs to, where a reply goes and how it ended.
// Task identifiers of the request are carried over; what is missing is filled with fresh
// UUID texts.
//
// Keeps no state; the documents must be owned by the calling thread.
#pragma once

#include <string_view>

#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin::KordexUtilities {

// The schema version the metadata announces.
inline constexpr char kMetadataSemanticVersion[] = "1.5.0";

// Replaces the document's `metadata` and `data` keys (other keys stay):
// metadata {semantic_version, task_id, origination_task_id, message_id, priority, key, type,
// collection_time, correlation_id, final, result, [echo], [bulk_task_id],
// [investigation_id], chunk_id, destination_plugin, os_type}. Values from the request's
// metadata are read as text and written as strings; a request without metadata gives the
// defaults. `data` is empty, except for key "genericResponse", whose data.original_task is a
// copy of the whole request. `typeFromRequest`: the request's type wins over `type`;
// `newTask`: a fresh task_id even when the request has one. Always 0.
Status WriteResponseMetadata(Map& document, const Map& request, std::string_view key, std::string_view type,
                             bool final, bool typeFromRequest, bool newTask,
                             std::string_view defaultDestination);

// WriteResponseMetadata for a message of the component's own: the request's type wins,
// the request's task is kept, replies go to "send" unless the request names a plugin.
Status WriteSendMetadata(Map& document, const Map& request, std::string_view key, std::string_view type,
                         bool final);

}  // namespace gardelin::KordexUtilities
