#include "host/MemoryDumpHandler.h"

namespace gardelin::Exception {

Status MemoryDumpHandler(const std::string& /*payload*/, std::string& reply) {
    reply.clear();
    return Status::NotSupported;
}

}  // namespace gardelin::Exception
