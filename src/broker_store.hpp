// The broker store: provisioned targets with their sealed credentials, keyed by record ID, held in memory
// and mirrored whole in one JSON file after every change.
//
// Memory and file tell the same story: a change is written first and stays only when the file took it, so
// an answer of success means "live and in the file" and a failure means "nothing changed". A save whose
// rename happened but whose directory could not be flushed afterwards is a success (the file holds the
// change, so memory keeps it too), logged at ERROR, since the change may not outlive a power loss.
//
// Failure texts: kPoisoned; load: the operating system's text of a failed read, "not a regular file (…)"
// (rt/files.hpp), or the JSON reader's message; provision and remove: the operating system's text of a
// failed write (rt::os_error_text form). Logged: ERROR "broker store: {} holds the change, but it may not
// survive a power loss: {}" (the path, then the rt::files::Replaced::unflushed text).
// Locks: one private mutex over the map, held for a whole change including its file write (never across a
// co_await: every operation is plain blocking code, called from rt::blocking by the routes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credential_cache.hpp"
#include "rt/failure.hpp"
#include "rt/files.hpp"
#include "rt/json.hpp"
#include "rt/uuid.hpp"
#include "target_host.hpp"

namespace broker_store {

inline constexpr std::string_view kPoisoned = "broker store mutex poisoned";

// Returns a new text "ssh": the protocol of an entry that names none.
std::string default_protocol();

// The agent through which a target is reached, with its connect password sealed.
struct AgentVia {
    std::string id;
    credential_cache::CachedCredential credential;

    rt::json::OJson to_json() const;
    // An object with both members or the array [id, credential]; the failure names the offending member.
    static rt::Result<AgentVia> from_json(const rt::json::Json& j);

    friend bool operator==(const AgentVia&, const AgentVia&) = default;
};

struct BrokerEntry {
    ssh_target::TargetHost target;
    credential_cache::CachedCredential credential;
    std::string host_key_fingerprint;           // pinned SSH host key or RDP certificate; empty for VNC
    std::string protocol = default_protocol();  // "ssh", "rdp" or "vnc"
    std::optional<std::string> rdp_domain;
    bool record_session = false;
    std::optional<AgentVia> via_agent;  // none: dialed directly

    // All seven members in field order; absent options as null.
    rt::json::OJson to_json() const;
    // An object (unknown members ignored, the last four optional) or an array of the values in field order
    // (the first three required); the failure names the offending member.
    static rt::Result<BrokerEntry> from_json(const rt::json::Json& j);

    friend bool operator==(const BrokerEntry&, const BrokerEntry&) = default;
};

using EntryMap = std::map<rt::Uuid, BrokerEntry>;

// The store file's text: one object from record ID to entry, pretty-printed, no final line feed.
std::string serialize_store(const EntryMap& entries);
// Strict reading of the store file. A key naming a UUID already seen, in the same or another form, replaces
// the earlier entry; a member given twice inside an entry is an error.
rt::Result<EntryMap> parse_store(std::string_view text);

// How the store writes its file: rt::files::replace_file, or in tests one that fails on purpose.
using Writer = rt::files::Replacer;

class BrokerStore {
public:
    // A missing file gives an empty store (no file is created until the first change); something at the
    // path that is not a regular file (a FIFO, a device, a directory), any other read failure, or a file
    // that does not parse is an error, and the file is left as it is. A path that is a symbolic link is
    // read through it, and saves replace the file it points at.
    static rt::Result<std::shared_ptr<BrokerStore>> load(std::string path, Writer writer = {});

    // An empty `writer` is rt::files::replace_file.
    explicit BrokerStore(std::string path, EntryMap entries = {}, Writer writer = {});
    BrokerStore(const BrokerStore&) = delete;
    BrokerStore& operator=(const BrokerStore&) = delete;

    // An independent copy of the entry, or none.
    std::optional<BrokerEntry> get(const rt::Uuid& record_id) const;
    // Inserts or replaces the entry and saves. When the save fails the store is as it was before the call
    // (an earlier entry of the ID stays) and the failure is returned; a failure to flush the directory
    // after the rename is no failure of the save (see above).
    rt::Result<void> provision(const rt::Uuid& record_id, BrokerEntry entry);
    // true when an entry was removed and the file saved; false when there was none (nothing written). When
    // the save fails the entry stays, and the failure is returned.
    rt::Result<bool> remove(const rt::Uuid& record_id);

    const std::string& path() const { return path_; }

private:
    // Writes the whole map; the caller holds mutex_, so saves never overlap and always write the current map.
    // A failure means the file is as it was.
    rt::Result<void> save() const;

    const std::string path_;
    const Writer writer_;
    mutable std::mutex mutex_;
    EntryMap entries_;                                  // guarded by mutex_
    mutable std::map<rt::Uuid, std::string> rendered_;  // guarded by mutex_: each entry's text in the file
    bool poisoned_ = false;  // guarded by mutex_: an exception escaped while the map was being changed
};

}  // namespace broker_store
