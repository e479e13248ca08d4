#include "platform/call_phases.h"

namespace kiv {
namespace {

// Each request runs on one thread from start to end (both transports), and so do its
// data calls: the thread is the call.
thread_local CallPhases* current = nullptr;

}  // namespace

CallPhasesScope::CallPhasesScope(CallPhases& phases) : outer_(current) { current = &phases; }

CallPhasesScope::~CallPhasesScope() { current = outer_; }

CallPhases* CurrentCallPhases() { return current; }

}  // namespace kiv
