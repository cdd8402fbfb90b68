// The corvane-gardelin program.
#include "host/Main.h"

#include "foundation/Memory.h"
#include "platform/SignalThread.h"

int main(int argc, char** argv) {
    (void)gardelin::Memory::TuneAllocator();
    // Before any thread starts, so that every thread inherits the blocked stop signals.
    (void)gardelin::Platform::SignalThread::BlockSignals();
    return gardelin::Main::Main(argc, argv);
}
