// The common header of every document the agent sends to the document store: who sent it
// (agent), the schema version, the data stream, the event classification and sequence
// number, and the host it describes. The producer writes the body; WriteHeader adds the
// header for the document's kind (DocumentContext.h, DocumentKind).
//
// The header only adds: a scalar it writes replaces the producer's value under the same
// key, groups are extended (Map::GetOrAddMap), and the classification arrays
// (event.category, event.type, host.ip, host.mac) are appended without duplicates. A group
// whose key holds another class is skipped (logged under `Map`); the rest is still written.
//
// The data stream a kind goes to by default is in DataStreamDefaults.h.
//
// Threads: reads DocumentContext. Each thread keeps, per kind, the groups that depend only
// on the context (agent, corvane, kordex, data_stream, host), rebuilt when the context's
// generation moves (DocumentContext::Generation), and copies them into every document
// that does not hold them yet: the objects and arrays are the document's own, the scalar
// values are shared with the kept groups (no writer changes a value in place; a setter
// replaces it). The document must be owned by the caller.
#pragma once

#include <cstdint>

#include "datamodel/DataStreamDefaults.h"
#include "datamodel/DocumentContext.h"
#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin::Kordex {

// Adds the header of the kind. -37 "Unexpected failure" for kind 0 (logged under `Kordex`,
// nothing written); 0 otherwise, even when a group had to be skipped. Kinds outside 1..11
// get the minimal header: agent, corvane, kordex, data_stream, event {dataset, module,
// sequence} and host.
Status WriteHeader(Map& document, int32_t kind);

}  // namespace gardelin::Kordex
