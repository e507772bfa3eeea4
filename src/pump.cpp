/*
 * Handles the browser's end of the pump: it sorts each message taken into data, nothing to carry
 * or the end, and sends bytes out, either started in the background with the outcome left in a
 * shared Completion, or awaited.
 */
#include "pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

namespace pump {

Browser::Browser(rt::WebSocket& socket, rt::Receiver<rt::WsMessage>& reader, rt::Select& select,
                 rt::Executor ex)
    : socket_(socket),
      reader_(reader),
      ex_(std::move(ex)),
      sent_(std::make_shared<Completion>(select.bell())) {}

Got Browser::take() const {
    if (!in_.item() || in_.value->kind == rt::WsKind::Close) return Got::end;
    if (in_.value->kind != rt::WsKind::Binary || in_.value->data.empty()) return Got::none;
    return Got::unit;
}

// One send at a time, as start() resets the one Completion. A send that throws counts as failed,
// because `ok` is then default-made, false, and n stays 0.
void Browser::start_send(std::string_view bytes) {
    sent_->start();
    boost::asio::co_spawn(ex_, socket_.send_binary_view(bytes),
                          boost::asio::bind_executor(ex_, [sent = sent_](std::exception_ptr, bool ok) {
                              sent->in_flight = false;
                              sent->done = true;
                              sent->n = ok ? 1 : 0;
                              sent->bell->ring();
                          }));
}

rt::Task<bool> Browser::send(std::string_view bytes) {
    auto sending = socket_.send_binary(std::string(bytes));
    co_return co_await std::move(sending);
}

rt::Task<bool> Browser::close() {
    auto closing = socket_.send(rt::WsMessage::close());
    co_return co_await std::move(closing);
}

}  // namespace pump
