#include "jni/bridge_call.h"

#include <thread>

namespace zorvan {
namespace extension {

void BridgeCallState::close() {
  closed.store(true, std::memory_order_seq_cst);
  // Calls inside take microseconds (a frame) up to what a Java method takes
  // (a command); unloading is rare, so yielding is enough. The unloading
  // thread's own calls cannot leave before it returns, so they are not
  // waited for. Without the key no call was ever admitted.
  const OwnCalls& keyOf = ownCalls();
  const int own = keyOf.valid ? ownDepth(keyOf.key) : 0;
  while (inFlight.load(std::memory_order_seq_cst) != own) std::this_thread::yield();
}

}  // namespace extension
}  // namespace zorvan
