// The library's registration with the host. The host reaches the library by
// no exported symbol (those are the JNI entry points, jni/jni_exports.h):
// [load/unload] the library's one static initialiser, in library_entry.cpp,
// registers the provider entry "Halvex" with the factory below, on the thread
// that loads the library.
#pragma once

namespace zorvan {
namespace rtc {
namespace extension {

// [any thread] The factory of the "Halvex" entry, called by the host at a
// time and on a thread of its choosing; it keeps no state. Declares version
// 1.0.0 whether or not the host has a control; a provider is made and handed
// over only when it has one.
void halvexProviderFactory();

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
