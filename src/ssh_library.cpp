/*
 * Defines the libssh functions that the SSH code calls, under their own C names, so that callers
 * include the ordinary libssh headers while the library itself is opened at run time. The
 * forwarders and load() share one g_libraries object: load() opens the library through it, and
 * each ZRS_FORWARD entry names it beside the return type, function name, parameters and the
 * arguments to pass on. The order matters: open_checked in ssh_target.cpp calls load() first, and
 * only on success goes on to ssh_init and the session calls. An entry has to agree with the
 * declaration in libssh.h, because two C-linkage functions of one name cannot differ in their
 * parameters.
 */
#include "ssh_library.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "rt/lazy_library.hpp"

namespace ssh_library {

namespace {

// The name carries the ABI number 4, so a libssh with another soname does not match even if its
// headers would compile. The unnamed namespace keeps the object private to this source file, yet
// the entries below, outside the namespace, can still reach it as ssh_library::g_libraries.
rt::LazyLibraries g_libraries{{"libssh.so.4"}, rt::LazyLibraries::Scope::local};

}  // namespace

// Has to succeed before the first forwarded call, ssh_init included. It runs again for every
// connection that is opened, so callers need not track whether an earlier call has already done
// the work.
rt::Result<void> load() {
    // The result goes back unchanged: open_checked puts its own words before the error message and
    // ends the attempt before it dials the target.
    return g_libraries.load();
}

}  // namespace ssh_library

extern "C" {
// NOLINTBEGIN(bugprone-macro-parentheses)
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_init, (void), ())
ZRS_FORWARD(ssh_library::g_libraries, ssh_session, ssh_new, (void), ())
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_free, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_options_set,
            (ssh_session session, enum ssh_options_e type, const void* value), (session, type, value))
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_set_blocking, (ssh_session session, int blocking),
            (session, blocking))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_connect, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_disconnect, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_is_connected, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_session_set_disconnect_message,
            (ssh_session session, const char* message), (session, message))
ZRS_FORWARD(ssh_library::g_libraries, const char*, ssh_get_error, (void* error), (error))
ZRS_FORWARD(ssh_library::g_libraries, socket_t, ssh_get_fd, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_get_poll_flags, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_userauth_password,
            (ssh_session session, const char* username, const char* password), (session, username, password))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_get_server_publickey, (ssh_session session, ssh_key* key),
            (session, key))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_get_publickey_hash,
            (const ssh_key key, enum ssh_publickey_hash_type type, unsigned char** hash, size_t* hlen),
            (key, type, hash, hlen))
ZRS_FORWARD(ssh_library::g_libraries, char*, ssh_get_fingerprint_hash,
            (enum ssh_publickey_hash_type type, unsigned char* hash, size_t len), (type, hash, len))
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_clean_pubkey_hash, (unsigned char** hash), (hash))
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_key_free, (ssh_key key), (key))
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_string_free_char, (char* s), (s))
ZRS_FORWARD(ssh_library::g_libraries, ssh_channel, ssh_channel_new, (ssh_session session), (session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_open_session, (ssh_channel channel), (channel))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_request_pty_size,
            (ssh_channel channel, const char* term, int cols, int rows), (channel, term, cols, rows))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_change_pty_size,
            (ssh_channel channel, int cols, int rows), (channel, cols, rows))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_request_shell, (ssh_channel channel), (channel))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_write,
            (ssh_channel channel, const void* data, uint32_t len), (channel, data, len))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_close, (ssh_channel channel), (channel))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_channel_is_closed, (ssh_channel channel), (channel))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_set_channel_callbacks,
            (ssh_channel channel, ssh_channel_callbacks cb), (channel, cb))
ZRS_FORWARD(ssh_library::g_libraries, ssh_event, ssh_event_new, (void), ())
ZRS_FORWARD(ssh_library::g_libraries, void, ssh_event_free, (ssh_event event), (event))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_event_add_session, (ssh_event event, ssh_session session),
            (event, session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_event_remove_session, (ssh_event event, ssh_session session),
            (event, session))
ZRS_FORWARD(ssh_library::g_libraries, int, ssh_event_dopoll, (ssh_event event, int timeout), (event, timeout))
// NOLINTEND(bugprone-macro-parentheses)
}
