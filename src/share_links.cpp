#include "share_links.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "rt/files.hpp"
#include "rt/json.hpp"
#include "rt/log.hpp"

namespace share_links {

namespace {

using rt::json::DecodeError;
using rt::json::Json;
using rt::json::OJson;

spdlog::logger& logger() {
    return rt::log::get("share_links");
}

Claim claim_from_json(const Json& v, const std::string& id) {
    if (!v.is_object())
        throw DecodeError("invalid type for claim " + rt::quoted(id) + ": expected an object");
    Claim c;
    c.holder = rt::json::req_string(v, "holder");
    c.exp_ms = rt::json::req_i64(v, "exp_ms");
    return c;
}

// Waits until cancelled (by the operation it races with); never completes by itself.
rt::Task<void> wait_forever() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (;;) {
        // A spurious completion (the timer cannot expire) waits again.
        timer.expires_at(boost::asio::steady_timer::time_point::max());
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

Decision decide(const Lists& lists, const ShareClaimRequest& request) {
    if (!request.jti) return {Decision::Kind::Allowed, {}};
    const std::string id(*request.jti);
    // A revocation counts for as long as it is listed, even past its expiry until a prune removes it.
    if (lists.revoked.contains(id)) return {Decision::Kind::Refused, kRevokedText};
    if (!request.once) return {Decision::Kind::Allowed, {}};
    auto it = lists.claimed.find(id);
    if (it == lists.claimed.end()) return {Decision::Kind::AllowedWithClaim, {}};
    // A claim made without a holder matches nobody, its first user included.
    if (request.holder && !request.holder->empty() && *request.holder == it->second.holder) {
        return {Decision::Kind::Allowed, {}};
    }
    return {Decision::Kind::Refused, kUsedElsewhereText};
}

void prune(Lists& lists, std::int64_t now_ms) {
    std::erase_if(lists.claimed, [now_ms](const auto& kv) { return kv.second.exp_ms <= now_ms; });
    std::erase_if(lists.revoked, [now_ms](const auto& kv) { return kv.second <= now_ms; });
}

std::string serialize(const Lists& lists) {
    OJson claimed = OJson::object();
    for (const auto& [id, c] : lists.claimed) {
        OJson one = OJson::object();
        one["holder"] = c.holder;
        one["exp_ms"] = c.exp_ms;
        claimed[id] = std::move(one);
    }
    OJson revoked = OJson::object();
    for (const auto& [id, until] : lists.revoked) revoked[id] = until;
    OJson j = OJson::object();
    j["claimed"] = std::move(claimed);
    j["revoked"] = std::move(revoked);
    return rt::json::dump(j);
}

rt::Result<Lists> parse(std::string_view text) {
    // The reader would skip a byte-order mark; it is no part of a JSON document.
    if (text.starts_with("\xEF\xBB\xBF")) return rt::fail("unexpected byte-order mark");
    return rt::json::decode(text, [](const Json& j) {
        rt::json::expect_object(j, "share-link lists");
        Lists lists;
        if (const Json* claimed = rt::json::member(j, "claimed")) {
            rt::json::expect_object(*claimed, "claimed");
            for (const auto& [id, v] : claimed->items()) lists.claimed.emplace(id, claim_from_json(v, id));
        }
        if (const Json* revoked = rt::json::member(j, "revoked")) {
            rt::json::expect_object(*revoked, "revoked");
            for (const auto& [id, v] : revoked->items()) lists.revoked.emplace(id, rt::json::as_i64(v, id));
        }
        return lists;
    });
}

std::string path_beside(std::string_view store_path) {
    constexpr std::string_view kName = "share_links.json";
    const auto slash = store_path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = store_path.substr(name_start);
    if (name.empty() || name == "." || name == "..") {
        std::string out(store_path);
        if (!out.empty() && out.back() != '/') out += '/';
        return out + std::string(kName);
    }
    return std::string(store_path.substr(0, name_start)) + std::string(kName);
}

// ---------------------------------------------------------------------------------------------------------
// The registry

rt::Result<std::shared_ptr<ShareRegistry>> ShareRegistry::load(std::string path, rt::files::Replacer writer) {
    Lists lists;
    // Something other than a plain file at the path (a FIFO, a device, a directory) is an operator's
    // mistake that no save could repair: the rename would fail on every change, or write over it.
    auto text = rt::files::read_regular_if_exists(path);
    if (!text) {
        std::error_code ec;
        const auto st = std::filesystem::status(path, ec);
        if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) return text.error();
        // Unreadable: the registry starts empty and the next save replaces the file.
        logger().warn("share links: could not read {}, starting with no claims or revocations: {}",
                      rt::log::esc(path), rt::log::esc(text.error().message));
    } else if (*text) {
        if (auto parsed = parse(**text)) {
            lists = std::move(*parsed);
        } else {
            // Damaged: the registry starts empty, and the operator hears of it before a save overwrites it.
            logger().warn("share links: {} is damaged, starting with no claims or revocations: {}",
                          rt::log::esc(path), rt::log::esc(parsed.error().message));
        }
    }
    prune(lists, rt::now_ms());
    return std::make_shared<ShareRegistry>(std::move(path), std::move(lists), std::move(writer));
}

ShareRegistry::ShareRegistry(std::string path, Lists lists, rt::files::Replacer writer)
    : path_(std::move(path)),
      writer_(writer ? std::move(writer) : rt::files::system_replacer()),
      revocations_(rt::broadcast<std::string>(kBroadcastCapacity).first),
      lists_(std::move(lists)) {}

rt::Result<void> ShareRegistry::check(const ShareClaimRequest& request) const {
    std::lock_guard lock(mutex_);
    Decision d = decide(lists_, request);
    if (d.kind == Decision::Kind::Refused) return rt::fail(std::string(d.refusal));
    return {};
}

rt::Result<void> ShareRegistry::check_and_claim(const ShareClaimRequest& request) {
    std::lock_guard lock(mutex_);
    Decision d = decide(lists_, request);
    if (d.kind == Decision::Kind::Refused) return rt::fail(std::string(d.refusal));
    if (d.kind == Decision::Kind::Allowed) return {};
    lists_.claimed.insert_or_assign(std::string(*request.jti),
                                    Claim{std::string(request.holder.value_or("")), request.exp_ms});
    prune(lists_, rt::now_ms());
    persist(lists_);
    return {};
}

void ShareRegistry::revoke(std::string_view id, std::optional<std::int64_t> expiry_ms) {
    {
        std::lock_guard lock(mutex_);
        const std::int64_t until = expiry_ms.value_or(rt::now_ms() + kDefaultRevocationMs);
        lists_.revoked.insert_or_assign(std::string(id), until);
        prune(lists_, rt::now_ms());
        persist(lists_);
    }
    // Announced after the lock is released; nobody listening is no error.
    revocations_.send(std::string(id));
}

void ShareRegistry::persist(const Lists& lists) const {
    auto written = writer_(path_, serialize(lists));
    if (!written) {
        logger().error("share links: could not save {}: {}", path_, written.error().message);
    } else if (written->unflushed) {
        logger().error("share links: {} holds the change, but it may not survive a power loss: {}", path_,
                       written->unflushed->message);
    }
}

bool ShareRegistry::is_revoked(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return lists_.revoked.contains(std::string(id));
}

Lists ShareRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return lists_;
}

// ---------------------------------------------------------------------------------------------------------
// Waiting for a revocation

rt::Task<void> revoked(std::shared_ptr<const ShareRegistry> registry,
                       rt::BroadcastReceiver<std::string> receiver, std::optional<std::string> jti) {
    if (!jti) co_await wait_forever();
    // Revoked between the route's claim and its subscription: the announcement came too early to be heard.
    if (registry && registry->is_revoked(*jti)) co_return;
    for (;;) {
        auto r = co_await receiver.recv();
        switch (r.status) {
            case rt::RecvStatus::Item:
                if (*r.value == *jti) co_return;
                break;
            case rt::RecvStatus::Lagged:
                // The lost announcements are not repeated, but every revocation stays listed until it
                // expires.
                if (registry && registry->is_revoked(*jti)) co_return;
                break;
            case rt::RecvStatus::Closed:
                co_await wait_forever();
                break;
            case rt::RecvStatus::Empty:
                break;
        }
    }
}

}  // namespace share_links
