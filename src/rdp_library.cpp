#include "rdp_library.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/progressive.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <mutex>
#include <thread>
#include <winpr/synch.h>
#include <winpr/wlog.h>

namespace rdp_library {

namespace {

// The libraries by their shared-object names, WinPR first: FreeRDP stands on it.
constexpr std::array<const char*, 2> kLibraries{"libwinpr2.so.2", "libfreerdp2.so.2"};

std::once_flag g_once;
std::array<void*, kLibraries.size()> g_handles{};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "zembrask-relay-server: error while loading shared libraries: %s\n", what);
    std::fflush(stderr);
    std::_Exit(127);
}

void load() {
    std::call_once(g_once, [] {
        for (std::size_t i = 0; i < kLibraries.size(); ++i) {
            // Global, as if linked: the libraries' own plugins find their symbols.
            g_handles[i] = ::dlopen(kLibraries[i], RTLD_NOW | RTLD_GLOBAL);
            if (g_handles[i] == nullptr) fail(::dlerror());
        }
    });
}

// The library's definition of `name`, looked up in the libraries themselves: the process's own
// definitions (the ones below) must never be found instead.
void* symbol(const char* name) {
    load();
    for (void* handle : g_handles)
        if (void* f = ::dlsym(handle, name)) return f;
    fail(name);
}

}  // namespace

void preload() {
    std::thread(load).detach();
}

}  // namespace rdp_library

// Each function forwards to the library's own, found once.
#define ZRS_FORWARD(ret, name, params, args)                                                \
    ret name params {                                                                       \
        static const auto fn = reinterpret_cast<ret(*) params>(rdp_library::symbol(#name)); \
        return fn args;                                                                     \
    }

extern "C" {
// NOLINTBEGIN(bugprone-macro-parentheses)
ZRS_FORWARD(BOOL, freerdp_check_event_handles, (rdpContext * context), (context))
ZRS_FORWARD(BOOL, freerdp_connect, (freerdp * instance), (instance))
ZRS_FORWARD(void, freerdp_context_free, (freerdp * instance), (instance))
ZRS_FORWARD(BOOL, freerdp_context_new, (freerdp * instance), (instance))
ZRS_FORWARD(BOOL, freerdp_disconnect, (freerdp * instance), (instance))
ZRS_FORWARD(void, freerdp_free, (freerdp * instance), (instance))
ZRS_FORWARD(DWORD, freerdp_get_event_handles, (rdpContext * context, HANDLE* events, DWORD count),
            (context, events, count))
ZRS_FORWARD(UINT32, freerdp_get_last_error, (rdpContext * context), (context))
ZRS_FORWARD(const char*, freerdp_get_last_error_string, (UINT32 error), (error))
ZRS_FORWARD(BOOL, freerdp_image_copy_from_pointer_data,
            (BYTE * pDstData, UINT32 DstFormat, UINT32 nDstStep, UINT32 nXDst, UINT32 nYDst, UINT32 nWidth,
             UINT32 nHeight, const BYTE* xorMask, UINT32 xorMaskLength, const BYTE* andMask,
             UINT32 andMaskLength, UINT32 xorBpp, const gdiPalette* palette),
            (pDstData, DstFormat, nDstStep, nXDst, nYDst, nWidth, nHeight, xorMask, xorMaskLength, andMask,
             andMaskLength, xorBpp, palette))
ZRS_FORWARD(BOOL, freerdp_input_send_keyboard_event, (rdpInput * input, UINT16 flags, UINT16 code),
            (input, flags, code))
ZRS_FORWARD(BOOL, freerdp_input_send_mouse_event, (rdpInput * input, UINT16 flags, UINT16 x, UINT16 y),
            (input, flags, x, y))
ZRS_FORWARD(BOOL, freerdp_input_send_unicode_keyboard_event, (rdpInput * input, UINT16 flags, UINT16 code),
            (input, flags, code))
ZRS_FORWARD(freerdp*, freerdp_new, (void), ())
ZRS_FORWARD(BOOL, freerdp_settings_get_bool, (const rdpSettings* settings, size_t id), (settings, id))
ZRS_FORWARD(BOOL, freerdp_settings_set_bool, (rdpSettings * settings, size_t id, BOOL param),
            (settings, id, param))
ZRS_FORWARD(BOOL, freerdp_settings_set_string, (rdpSettings * settings, size_t id, const char* param),
            (settings, id, param))
ZRS_FORWARD(BOOL, freerdp_settings_set_uint16, (rdpSettings * settings, size_t id, UINT16 param),
            (settings, id, param))
ZRS_FORWARD(BOOL, freerdp_settings_set_uint32, (rdpSettings * settings, size_t id, UINT32 param),
            (settings, id, param))
ZRS_FORWARD(BOOL, freerdp_shall_disconnect, (freerdp * instance), (instance))
ZRS_FORWARD(void, gdi_free, (freerdp * instance), (instance))
ZRS_FORWARD(BOOL, gdi_init, (freerdp * instance, UINT32 format), (instance, format))
ZRS_FORWARD(void, graphics_register_pointer, (rdpGraphics * graphics, rdpPointer* pointer),
            (graphics, pointer))
ZRS_FORWARD(void, progressive_context_free, (PROGRESSIVE_CONTEXT * progressive), (progressive))
ZRS_FORWARD(void, rfx_context_free, (RFX_CONTEXT * context), (context))
ZRS_FORWARD(BOOL, CloseHandle, (HANDLE hObject), (hObject))
ZRS_FORWARD(HANDLE, CreateEventA,
            (LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName),
            (lpEventAttributes, bManualReset, bInitialState, lpName))
ZRS_FORWARD(BOOL, ResetEvent, (HANDLE hEvent), (hEvent))
ZRS_FORWARD(BOOL, SetEvent, (HANDLE hEvent), (hEvent))
ZRS_FORWARD(BOOL, WLog_ConfigureAppender, (wLogAppender * appender, const char* setting, void* value),
            (appender, setting, value))
ZRS_FORWARD(wLogAppender*, WLog_GetLogAppender, (wLog * log), (log))
ZRS_FORWARD(wLog*, WLog_GetRoot, (void), ())
ZRS_FORWARD(BOOL, WLog_SetLogAppenderType, (wLog * log, DWORD logAppenderType), (log, logAppenderType))
ZRS_FORWARD(DWORD, WaitForMultipleObjects,
            (DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds),
            (nCount, lpHandles, bWaitAll, dwMilliseconds))
// NOLINTEND(bugprone-macro-parentheses)
}
