// The library's registration with the host.
#pragma once

namespace zorvan {
namespace rtc {
namespace extension {

// The factory of the "Halvex" entry, called by the host at a time of its
// choosing. Declares version 1.0.0 even when the host has no control; only
// then is a provider made and handed to the control.
void halvexProviderFactory();

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
