#include "broker_store.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "rt/encoding.hpp"
#include "rt/files.hpp"
#include "rt/log.hpp"

namespace broker_store {

namespace {

using rt::json::DecodeError;
using rt::json::Json;
using rt::json::OJson;

AgentVia read_agent(const Json& j);

std::optional<AgentVia> optional_agent(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return read_agent(v);
}

const Json& required(const Json& obj, std::string_view key) {
    const Json* m = rt::json::member(obj, key);
    if (m == nullptr) throw DecodeError("missing field `" + std::string(key) + "`");
    return *m;
}

// A nested value read by `read` (which returns it or a Result of it); a failure goes on to the reader of
// the enclosing value with the member's name before it.
template <class F>
auto nested(std::string_view what, const Json& v, F&& read) {
    auto r = rt::json::decode_value(v, std::forward<F>(read));
    if (!r) throw DecodeError(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

// The reader skips a leading byte-order mark, which is no part of a JSON document.
bool starts_with_bom(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF");
}

// Marks the store poisoned when an exception leaves the guarded section (the map may be half-changed).
class PoisonOnThrow {
public:
    explicit PoisonOnThrow(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
    PoisonOnThrow(const PoisonOnThrow&) = delete;
    PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;
    ~PoisonOnThrow() {
        if (std::uncaught_exceptions() > exceptions_) flag_ = true;
    }

private:
    bool& flag_;
    int exceptions_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Entries and their JSON form

std::string default_protocol() {
    return "ssh";
}

OJson AgentVia::to_json() const {
    OJson j = OJson::object();
    j["id"] = id;
    j["credential"] = credential.to_json();
    return j;
}

namespace {

AgentVia read_agent(const Json& j) {
    AgentVia a;
    if (j.is_object()) {
        a.id = rt::json::as_string(required(j, "id"), "id");
        const Json& cred = required(j, "credential");
        a.credential = nested("credential", cred, credential_cache::CachedCredential::from_json);
        return a;
    }
    if (j.is_array()) {
        if (j.size() != 2) {
            throw DecodeError("invalid length " + std::to_string(j.size()) +
                              ", expected struct AgentVia with 2 elements");
        }
        a.id = rt::json::as_string(j[0], "id");
        a.credential = nested("credential", j[1], credential_cache::CachedCredential::from_json);
        return a;
    }
    throw DecodeError("invalid type: expected struct AgentVia");
}

BrokerEntry read_entry(const Json& j) {
    BrokerEntry e;
    if (j.is_object()) {
        const Json& target = required(j, "target");
        e.target = nested("target", target, ssh_target::TargetHost::from_json);
        const Json& cred = required(j, "credential");
        e.credential = nested("credential", cred, credential_cache::CachedCredential::from_json);
        e.host_key_fingerprint =
            rt::json::as_string(required(j, "host_key_fingerprint"), "host_key_fingerprint");
        // Defaults stand in for absent members only; a null is the wrong type for these two.
        if (const Json* v = rt::json::member(j, "protocol")) e.protocol = rt::json::as_string(*v, "protocol");
        if (const Json* v = rt::json::member(j, "rdp_domain"))
            e.rdp_domain = rt::json::as_opt_string(*v, "rdp_domain");
        if (const Json* v = rt::json::member(j, "record_session"))
            e.record_session = rt::json::as_bool(*v, "record_session");
        if (const Json* v = rt::json::member(j, "via_agent")) {
            e.via_agent = nested("via_agent", *v, optional_agent);
        }
        return e;
    }
    if (j.is_array()) {
        const std::size_t n = j.size();
        if (n < 3)
            throw DecodeError("invalid length " + std::to_string(n) + ", expected at least 3 elements");
        if (n > 7) throw DecodeError("trailing elements: expected at most 7 elements");
        e.target = nested("target", j[0], ssh_target::TargetHost::from_json);
        e.credential = nested("credential", j[1], credential_cache::CachedCredential::from_json);
        e.host_key_fingerprint = rt::json::as_string(j[2], "host_key_fingerprint");
        if (n > 3) e.protocol = rt::json::as_string(j[3], "protocol");
        if (n > 4) e.rdp_domain = rt::json::as_opt_string(j[4], "rdp_domain");
        if (n > 5) e.record_session = rt::json::as_bool(j[5], "record_session");
        if (n > 6) e.via_agent = nested("via_agent", j[6], optional_agent);
        return e;
    }
    throw DecodeError("invalid type: expected struct BrokerEntry");
}

}  // namespace

rt::Result<AgentVia> AgentVia::from_json(const Json& j) {
    return rt::json::decode_value(j, read_agent);
}

rt::Result<BrokerEntry> BrokerEntry::from_json(const Json& j) {
    return rt::json::decode_value(j, read_entry);
}

OJson BrokerEntry::to_json() const {
    OJson j = OJson::object();
    j["target"] = target.to_json();
    j["credential"] = credential.to_json();
    j["host_key_fingerprint"] = host_key_fingerprint;
    j["protocol"] = protocol;
    j["rdp_domain"] = rdp_domain ? OJson(*rdp_domain) : OJson(nullptr);
    j["record_session"] = record_session;
    j["via_agent"] = via_agent ? via_agent->to_json() : OJson(nullptr);
    return j;
}

// ---------------------------------------------------------------------------------------------------------
// The store file

std::string render_entry(const BrokerEntry& entry) {
    // The entry as it stands one level deep in the indented file: every line after the first indented by 2.
    std::string alone = rt::json::dump_pretty(entry.to_json());
    std::string out;
    out.reserve(alone.size() + alone.size() / 8);
    for (char c : alone) {
        out.push_back(c);
        if (c == '\n') out += "  ";
    }
    return out;
}

std::string assemble_store(
    const EntryMap& entries,
    const std::function<const std::string&(const rt::Uuid&, const BrokerEntry&)>& rendered) {
    if (entries.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [id, entry] : entries) {
        if (!first) out += ",\n";
        first = false;
        out += "  \"";
        out += id.to_string();
        out += "\": ";
        out += rendered(id, entry);
    }
    out += "\n}";
    return out;
}

std::string serialize_store(const EntryMap& entries) {
    std::string scratch;
    return assemble_store(entries, [&scratch](const rt::Uuid&, const BrokerEntry& e) -> const std::string& {
        scratch = render_entry(e);
        return scratch;
    });
}

rt::Result<EntryMap> parse_store(std::string_view text) {
    if (starts_with_bom(text))
        return rt::fail("expected value at line 1 column 1: unexpected byte-order mark");
    // Keys may repeat at the top level only, read in the file's order, so that of two keys naming one UUID
    // (in one text form or two) the later one wins; inside an entry a repeated member stays an error.
    RT_TRY(members, rt::json::parse_strict_repeating_top_level_keys(text));
    if (!members) return rt::fail("invalid type: expected a map from record ID to entry");
    EntryMap entries;
    for (const auto& [key, value] : *members) {
        auto id = rt::Uuid::parse(key);
        if (!id) return rt::fail("invalid record ID " + rt::quoted(key) + ": expected a UUID");
        auto entry = BrokerEntry::from_json(value);
        if (!entry) return rt::fail("invalid entry " + rt::quoted(key) + ": " + entry.error().message);
        entries.insert_or_assign(*id, std::move(*entry));
    }
    return entries;
}

// ---------------------------------------------------------------------------------------------------------
// The store

rt::Result<std::shared_ptr<BrokerStore>> BrokerStore::load(std::string path, Writer writer) {
    RT_TRY(text, rt::files::read_regular_if_exists(path));
    if (!text) return std::make_shared<BrokerStore>(std::move(path), EntryMap{}, std::move(writer));
    RT_TRY(entries, parse_store(*text));
    return std::make_shared<BrokerStore>(std::move(path), std::move(entries), std::move(writer));
}

BrokerStore::BrokerStore(std::string path, EntryMap entries, Writer writer)
    : path_(std::move(path)),
      writer_(writer ? std::move(writer) : rt::files::system_replacer()),
      entries_(std::move(entries)) {}

std::optional<BrokerEntry> BrokerStore::get(const rt::Uuid& record_id) const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    auto it = entries_.find(record_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// A change is made, written and, when the write fails, undone, all under the one lock: no reader ever sees
// a map that the file does not hold, and the caller's answer is true of both. The old entry is kept as a
// node, so undoing allocates nothing and cannot fail.
rt::Result<void> BrokerStore::provision(const rt::Uuid& record_id, BrokerEntry entry) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return rt::fail(std::string(kPoisoned));
    PoisonOnThrow poison(poisoned_);
    auto old_entry = entries_.extract(record_id);
    auto old_text = rendered_.extract(record_id);
    entries_.emplace(record_id, std::move(entry));
    auto saved = save();
    if (!saved) {
        entries_.erase(record_id);
        rendered_.erase(record_id);
        if (old_entry) entries_.insert(std::move(old_entry));
        if (old_text) rendered_.insert(std::move(old_text));
    }
    return saved;
}

rt::Result<bool> BrokerStore::remove(const rt::Uuid& record_id) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return rt::fail(std::string(kPoisoned));
    PoisonOnThrow poison(poisoned_);
    auto old_entry = entries_.extract(record_id);
    if (!old_entry) return false;
    auto old_text = rendered_.extract(record_id);
    if (auto saved = save(); !saved) {
        entries_.insert(std::move(old_entry));
        if (old_text) rendered_.insert(std::move(old_text));
        return saved.error();
    }
    return true;
}

rt::Result<void> BrokerStore::save() const {
    // Each entry's text is kept from one save to the next, so a change re-renders only that entry.
    auto text =
        assemble_store(entries_, [this](const rt::Uuid& id, const BrokerEntry& e) -> const std::string& {
            auto it = rendered_.find(id);
            if (it == rendered_.end()) it = rendered_.emplace(id, render_entry(e)).first;
            return it->second;
        });
    auto written = writer_(path_, text);
    if (!written) return written.error();
    if (written->unflushed) {
        rt::log::get("broker_store")
            .error("broker store: {} holds the change, but it may not survive a power loss: {}",
                   rt::log::esc(path_), written->unflushed->message);
    }
    return {};
}

}  // namespace broker_store
