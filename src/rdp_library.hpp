// The RDP client library (FreeRDP and WinPR), loaded when the process first needs it rather than by the
// dynamic loader before main: with the codec libraries it pulls in it is some ninety shared objects, whose
// loading and constructors took most of the time from exec to the listening line. The functions the relay
// calls are defined here under their own names and forward to the library, so the callers are unchanged.
#pragma once

namespace rdp_library {

// Starts loading the library on a thread of its own, so the first session finds it loaded and a broken
// installation shows as soon as the relay has started. A library that cannot be loaded ends the process
// as the dynamic loader would have (its message on stderr, exit status 127).
void preload();

}  // namespace rdp_library
