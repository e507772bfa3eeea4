// The compiled parts of Asio and Beast (schedulers, sockets, error categories, the HTTP parser, WebSocket
// framing), built once here instead of inline in every file that includes them. Every target compiles with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (set by the build), so this file
// holds the only definitions. Asio's TLS streams have a source file of their own
// (<boost/asio/ssl/impl/src.hpp>); add it here when something uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
