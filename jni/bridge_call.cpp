#include "jni/bridge_call.h"

#include <thread>

namespace zorvan {
namespace extension {

void BridgeCall::close() {
  closed.store(true, std::memory_order_seq_cst);
  // Calls inside take microseconds (a frame) up to what a Java method takes
  // (a command); unloading is rare, so yielding is enough. The unloading
  // thread's own calls cannot leave before it returns, so they are not
  // waited for.
  const int own = ownDepth;
  while (inFlight.load(std::memory_order_seq_cst) != own) std::this_thread::yield();
}

}  // namespace extension
}  // namespace zorvan
