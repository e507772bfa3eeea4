// The SSH client library (libssh), loaded when the first terminal session needs it rather than by the dynamic
// loader before main: with the Kerberos libraries it pulls in it is eight shared objects, a quarter of the
// time from exec to the listening line. The functions the relay calls are defined here under their own
// names and forward to the library, so the callers are unchanged.
#pragma once

#include "rt/failure.hpp"

namespace ssh_library {

// Loads the library unless it is loaded; the dynamic loader's reason when it cannot be. Every session
// starts with it, and start-up calls it on a thread of its own right after the listening line, so the first
// session finds the library loaded.
rt::Result<void> load();

}  // namespace ssh_library
