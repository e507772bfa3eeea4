// Share links: access tickets that carry a share-link ID (`jti`). The registry enforces what a ticket alone
// cannot: a single-holder link serves only the first holder that opens it, and any link can be revoked
// before its ticket expires. Claims and revocations are mirrored in "share_links.json" beside the broker
// store file, and every revocation is announced on a broadcast so running sessions of the link can end.
//
// Refusal texts: kRevokedText, kUsedElsewhereText. Load fails only for a path that is not a regular file
// (rt/files.hpp texts). Logged: WARN "share links: {} is damaged, starting with no claims or revocations: {}"
// (and "could not read {}" for an unreadable file), ERROR "share links: could not save {}: {}" (the file is
// as it was) and ERROR "share links: {} holds the change, but it may not survive a power loss: {}" (renamed
// into place, but the directory could not be flushed: rt::files::Replaced).
// Locks: one private mutex over the lists, held for a decision, its change and the whole file write;
// never across a co_await; the revocation broadcast is sent after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/files.hpp"
#include "rt/runtime.hpp"

namespace share_links {

inline constexpr std::string_view kRevokedText = "this share link has been revoked";
inline constexpr std::string_view kUsedElsewhereText =
    "this share link has already been used by someone else \u2014 ask for a new one";

inline constexpr std::size_t kBroadcastCapacity = 64;
// How long a revocation without an expiry of its own is kept: eight hours.
inline constexpr std::int64_t kDefaultRevocationMs = 28'800'000;

struct Claim {
    std::string holder;       // may be empty: then no later use can match it
    std::int64_t exp_ms = 0;  // kept until then: the expiry of the ticket that made the claim

    friend bool operator==(const Claim&, const Claim&) = default;
};

struct Lists {
    std::map<std::string, Claim> claimed;         // single-holder links that have been opened
    std::map<std::string, std::int64_t> revoked;  // revoked links, each with the time it is kept until

    friend bool operator==(const Lists&, const Lists&) = default;
};

// One use of a ticket, as a session-opening route hands it over; borrows from the claims and the request.
struct ShareClaimRequest {
    std::optional<std::string_view> jti;     // the ticket's share-link ID
    std::int64_t exp_ms = 0;                 // the ticket's expiry
    std::optional<std::string_view> holder;  // the browser page's own session ID
    bool once = false;                       // single-holder link
};

struct Decision {
    enum class Kind { Allowed, AllowedWithClaim, Refused };
    Kind kind = Kind::Allowed;
    std::string_view refusal;  // one of the fixed texts, for Refused
};

// Pure: allowed, allowed with a new claim, or refused (revoked; claimed by another holder).
Decision decide(const Lists& lists, const ShareClaimRequest& request);
// Drops every claim and revocation whose time is at or before `now_ms`.
void prune(Lists& lists, std::int64_t now_ms);

// The file's compact JSON: {"claimed":{id:{"holder":…,"exp_ms":…}},"revoked":{id:ms}}.
std::string serialize(const Lists& lists);
// Strict reading: both members optional, unknown members ignored, duplicates and wrong types refused.
rt::Result<Lists> parse(std::string_view text);

// The share-link file that lies beside the broker store file at `store_path`.
std::string path_beside(std::string_view store_path);

class ShareRegistry {
public:
    // A missing file gives empty lists; so does an unreadable or damaged one, with a WARN naming the file.
    // Fails only when something other than a regular file (a FIFO, a device, a directory) lies at the
    // path, with the text of rt/files.hpp. Nothing is written here. An empty `writer` is
    // rt::files::replace_file (tests hand in one that fails).
    static rt::Result<std::shared_ptr<ShareRegistry>> load(std::string path, rt::files::Replacer writer = {});

    ShareRegistry(std::string path, Lists lists, rt::files::Replacer writer = {});
    ShareRegistry(const ShareRegistry&) = delete;
    ShareRegistry& operator=(const ShareRegistry&) = delete;

    // The decision without recording anything; a new claim counts as allowed. Refusal: the fixed text.
    rt::Result<void> check(const ShareClaimRequest& request) const;
    // The decision; the first use of a single-holder link records its claim and saves the file.
    rt::Result<void> check_and_claim(const ShareClaimRequest& request);
    // Records the revocation (kept until `expiry_ms`, by default eight hours from now), saves the file and
    // announces the ID on the broadcast.
    void revoke(std::string_view id, std::optional<std::int64_t> expiry_ms);
    // Writes `lists` to the file (the caller holds the lock over them). A failure (of the temporary file's
    // write or of the rename) is logged at ERROR; the lists in memory are kept either way, because a claim
    // or revocation already decided must hold, and the next save writes them all, bringing the file level.
    // A directory that could not be flushed after the rename is logged too; the file holds the lists then.
    void persist(const Lists& lists) const;

    // Revocation announcements: every route that wants to learn of them subscribes its own receiver.
    const rt::BroadcastSender<std::string>& revocations() const { return revocations_; }
    rt::BroadcastReceiver<std::string> subscribe() const { return revocations_.subscribe(); }

    bool is_revoked(std::string_view id) const;
    Lists snapshot() const;
    const std::string& path() const { return path_; }

private:
    const std::string path_;
    const rt::files::Replacer writer_;
    rt::BroadcastSender<std::string> revocations_;
    mutable std::mutex mutex_;
    Lists lists_;  // guarded by mutex_
};

// Completes when the link `jti` is revoked, as announced on `receiver` (subscribed from the registry before
// the session began). Never completes without a `jti` or once the broadcast is closed. An ID already in the
// registry's revoked list completes it at once, and so does one found there after the receiver fell behind
// and lost announcements: a lost announcement must not let a revoked link's session go on.
rt::Task<void> revoked(std::shared_ptr<const ShareRegistry> registry,
                       rt::BroadcastReceiver<std::string> receiver, std::optional<std::string> jti);

}  // namespace share_links
