/*
 * Defines the FreeRDP and WinPR functions that the program calls, each as a forwarder bound to one
 * shared pair of lazily loaded libraries. A ZRS_FORWARD entry gives that pair, the return type,
 * the name, the parameter list and the argument list. The last two must agree in order:
 * freerdp_input_send_mouse_event takes x and y both as UINT16, so a swap would still compile. The
 * entries stand in extern "C" to keep the unmangled names the C headers declare, and a function
 * without parameters is written as (void) with ().
 */
#include "rdp_library.hpp"

#include <freerdp/codec/color.h>
#include <freerdp/codec/progressive.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include "rt/lazy_library.hpp"

namespace rdp_library {

namespace {

// WinPR first: FreeRDP stands on it. Global, as if linked: the libraries' own plugins find their symbols.
rt::LazyLibraries g_libraries{{"libwinpr2.so.2", "libfreerdp2.so.2"}, rt::LazyLibraries::Scope::global};

}  // namespace

// Loads the pair in one explicit step, on the same g_libraries object that the ZRS_FORWARD entries
// name. A failure comes back as a Result for the caller to act on; the forwarders have no such
// channel, because they keep the C signatures: freerdp_free returns void, and freerdp_new just a
// pointer.
rt::Result<void> load() {
    // The libraries are asked for by sonames of major version 2, so the FreeRDP and WinPR headers
    // compiled in must be of that version too: pointers to structures such as rdpContext cross the
    // forwarders unchanged, and their layout has to agree on both sides.
    return g_libraries.load();
}

}  // namespace rdp_library

extern "C" {
// NOLINTBEGIN(bugprone-macro-parentheses)
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_check_event_handles, (rdpContext * context), (context))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_connect, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, void, freerdp_context_free, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_context_new, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_disconnect, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, void, freerdp_free, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, DWORD, freerdp_get_event_handles,
            (rdpContext * context, HANDLE* events, DWORD count), (context, events, count))
ZRS_FORWARD(rdp_library::g_libraries, UINT32, freerdp_get_last_error, (rdpContext * context), (context))
ZRS_FORWARD(rdp_library::g_libraries, const char*, freerdp_get_last_error_string, (UINT32 error), (error))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_image_copy_from_pointer_data,
            (BYTE * pDstData, UINT32 DstFormat, UINT32 nDstStep, UINT32 nXDst, UINT32 nYDst, UINT32 nWidth,
             UINT32 nHeight, const BYTE* xorMask, UINT32 xorMaskLength, const BYTE* andMask,
             UINT32 andMaskLength, UINT32 xorBpp, const gdiPalette* palette),
            (pDstData, DstFormat, nDstStep, nXDst, nYDst, nWidth, nHeight, xorMask, xorMaskLength, andMask,
             andMaskLength, xorBpp, palette))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_input_send_keyboard_event,
            (rdpInput * input, UINT16 flags, UINT16 code), (input, flags, code))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_input_send_mouse_event,
            (rdpInput * input, UINT16 flags, UINT16 x, UINT16 y), (input, flags, x, y))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_input_send_unicode_keyboard_event,
            (rdpInput * input, UINT16 flags, UINT16 code), (input, flags, code))
ZRS_FORWARD(rdp_library::g_libraries, freerdp*, freerdp_new, (void), ())
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_settings_get_bool,
            (const rdpSettings* settings, size_t id), (settings, id))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_settings_set_bool,
            (rdpSettings * settings, size_t id, BOOL param), (settings, id, param))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_settings_set_string,
            (rdpSettings * settings, size_t id, const char* param), (settings, id, param))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_settings_set_uint16,
            (rdpSettings * settings, size_t id, UINT16 param), (settings, id, param))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_settings_set_uint32,
            (rdpSettings * settings, size_t id, UINT32 param), (settings, id, param))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, freerdp_shall_disconnect, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, void, gdi_free, (freerdp * instance), (instance))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, gdi_init, (freerdp * instance, UINT32 format), (instance, format))
ZRS_FORWARD(rdp_library::g_libraries, void, graphics_register_pointer,
            (rdpGraphics * graphics, rdpPointer* pointer), (graphics, pointer))
ZRS_FORWARD(rdp_library::g_libraries, void, progressive_context_free, (PROGRESSIVE_CONTEXT * progressive),
            (progressive))
ZRS_FORWARD(rdp_library::g_libraries, void, rfx_context_free, (RFX_CONTEXT * context), (context))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, CloseHandle, (HANDLE hObject), (hObject))
ZRS_FORWARD(rdp_library::g_libraries, HANDLE, CreateEventA,
            (LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName),
            (lpEventAttributes, bManualReset, bInitialState, lpName))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, ResetEvent, (HANDLE hEvent), (hEvent))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, SetEvent, (HANDLE hEvent), (hEvent))
ZRS_FORWARD(rdp_library::g_libraries, BOOL, WLog_ConfigureAppender,
            (wLogAppender * appender, const char* setting, void* value), (appender, setting, value))
ZRS_FORWARD(rdp_library::g_libraries, wLogAppender*, WLog_GetLogAppender, (wLog * log), (log))
ZRS_FORWARD(rdp_library::g_libraries, wLog*, WLog_GetRoot, (void), ())
ZRS_FORWARD(rdp_library::g_libraries, BOOL, WLog_SetLogAppenderType, (wLog * log, DWORD logAppenderType),
            (log, logAppenderType))
ZRS_FORWARD(rdp_library::g_libraries, DWORD, WaitForMultipleObjects,
            (DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds),
            (nCount, lpHandles, bWaitAll, dwMilliseconds))
// NOLINTEND(bugprone-macro-parentheses)
}
