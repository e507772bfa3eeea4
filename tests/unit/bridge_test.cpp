// The bridge store and its pairing check, the generators, the client and server messages, the bearer check,
// the agent tunnel as a byte stream, and the web-RDP token map. The socket protocol itself runs against the
// real binary in tests/integration/bridge.test.mjs.
#include "bridge.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <set>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <thread>

#include "dial.hpp"
#include "rt/log.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const std::string kTooMany = "too many failed attempts \xe2\x80\x94 ask the host to regenerate its password";
const std::string kAlready =
    "host already has an active viewer \xe2\x80\x94 only one connection at a time is supported";

using test_support::fast_hash;

bridge::BridgeState make_state(bool real_hash = false) {
    return test_support::make_bridge_state("token", real_hash);
}

// A registered host without a socket: the test holds the receiving end of its queue.
struct TestHost {
    std::string id;
    std::string password;
    std::uint64_t registration = 0;
    rt::Receiver<bridge::ToHost> queue;

    // The next queued item, or nullopt after `wait` without one.
    std::optional<bridge::ToHost> next(std::chrono::milliseconds wait = 2000ms) {
        // The queue is tried before the clock is read, so even a zero wait makes one attempt. A
        // closed queue counts as an empty one: the call polls until the deadline and returns
        // nullopt.
        auto deadline = rt::Clock::now() + wait;
        for (;;) {
            auto r = queue.try_recv();
            if (r.item()) return std::move(r.value);
            if (rt::Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }
    // A missing or unexpected item becomes a marker text instead of a failure here, so the
    // caller's comparison prints what arrived in place of the wanted JSON.
    std::string next_text() {
        auto item = next();
        if (!item) return "<nothing>";
        auto* f = std::get_if<bridge::ToHost::Frame>(&item->item);
        if (f == nullptr || f->message.kind != rt::WsKind::Text) return "<not a text frame>";
        return f->message.data;
    }
};

TestHost register_test_host(const bridge::BridgeState& state, std::optional<std::string> id,
                            std::optional<std::string> password) {
    // The sending end goes into the store's entry and the receiving end stays with the test, which
    // thereby plays the host's connection task.
    auto [tx, rx] = rt::channel<bridge::ToHost>();
    auto reg = rt::block_on(bridge::register_host(state, std::move(tx), std::move(id), std::move(password)));
    EXPECT_TRUE(reg.has_value());
    return TestHost{reg->id, reg->password, reg->registration, std::move(rx)};
}

// A missing entry fails the test and yields a default one, so the caller's next comparison still
// has a value to work on.
bridge::PendingHost entry_copy(const bridge::BridgeState& state, const std::string& id) {
    auto entry = state.hosts->get(id);
    EXPECT_TRUE(entry) << id;
    return entry ? *entry : bridge::PendingHost{};
}

bool entry_exists(const bridge::BridgeState& state, const std::string& id) {
    return state.hosts->contains(id);
}

bridge::CheckOutcome check(const bridge::BridgeState& state, const std::string& id, const std::string& pw,
                           bridge::CheckKind kind = bridge::CheckKind::Viewer) {
    // The check runs to its end before this returns. A test that holds hashes back has to call it
    // from another thread, or it would block itself.
    return rt::block_on(bridge::check_pairing(state, id, pw, kind));
}

// Reduces the three outcomes to one string for comparison. The angle brackets keep the two that
// are not refusals apart from real refusal texts.
std::string refusal(const bridge::CheckOutcome& o) {
    if (const auto* r = std::get_if<bridge::CheckRefused>(&o)) return r->text;
    if (std::holds_alternative<bridge::HashFailed>(o)) return "<hash failed>";
    return "<passed>";
}

// ---------------------------------------------------------------------------------------------------------
// Generators

TEST(Generators, ZonesAreNShiftedUpToBit31MinusOne) {
    // The zone is n shifted left until bit 31 is set, minus one. For 10^9 the shift is 2, giving
    // 4,000,000,000 - 1; for 10^6 it is 12, giving 4,096,000,000 - 1; for 3 it is 30 and for 1 it
    // is 31.
    EXPECT_EQ(bridge::uniform_zone(1'000'000'000u), 3'999'999'999u);
    EXPECT_EQ(bridge::uniform_zone(1'000'000u), 4'095'999'999u);
    EXPECT_EQ(bridge::uniform_zone(3u), 0xBFFFFFFFu);
    EXPECT_EQ(bridge::uniform_zone(1u), 0x7FFFFFFFu);
}

// Feeds the given words in order and counts how many were drawn.
struct Words {
    std::deque<std::uint32_t> words;
    int drawn = 0;
    // The returned function points back at this object, so the object must stay in place while it
    // is used. It takes from the front without a check, so a test has to supply at least as many
    // words as will be drawn.
    std::function<std::uint32_t()> source() {
        return [this] {
            ++drawn;
            auto w = words.front();
            words.pop_front();
            return w;
        };
    }
};

TEST(Generators, MapsWordsToTheHighHalfAndDrawsAgainAboveTheZone) {
    for (std::uint32_t n : {1'000'000'000u, 1'000'000u}) {
        const std::uint32_t zone = bridge::uniform_zone(n);
        // A word v is multiplied by n in 64 bits: the high half is the result, and the low half
        // decides whether v is accepted. With n = 10^9, words 0 to 3 give low halves up to
        // 3,000,000,000 and pass, while word 4 gives 4,000,000,000, one above the zone, and is the
        // first one rejected.
        auto low = [n](std::uint32_t v) {
            return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) * n);
        };
        // The first word whose low half lies above the zone, and the last word that is accepted.
        std::uint32_t rejected = 0;
        while (low(rejected) <= zone) ++rejected;
        // The search goes down from the largest word. For 10^9 that word is itself accepted, with
        // low half 3,294,967,296. For 10^6 its low half 4,293,967,296 lies above the zone, and the
        // search stops at 2^32 - 199. Both map to n - 1, the highest result.
        std::uint32_t top = 0xFFFFFFFFu;
        while (low(top) > zone) --top;

        Words w{{0u}};
        EXPECT_EQ(bridge::uniform_below(n, w.source()), 0u);
        Words last{{top}};
        EXPECT_EQ(bridge::uniform_below(n, last.source()), n - 1);
        Words again{{rejected, 0xFFFFFFFFu, top}};
        EXPECT_EQ(bridge::uniform_below(n, again.source()), n - 1);
        // The first word is rejected for both values of n. The second, 0xFFFFFFFF, is accepted for
        // 10^9, which makes two draws, and rejected for 10^6, which takes a third.
        EXPECT_EQ(again.drawn, low(0xFFFFFFFFu) > zone ? 3 : 2) << "n=" << n;
    }
}

TEST(Generators, EveryResultIsReachedByTheSameNumberOfWords) {
    // For n = 10^6 every result is the high half of 4096 accepted words (n shifted by 12 fills the zone);
    // look at the words that map to a spread of results, edges included.
    const std::uint32_t n = 1'000'000u;
    const std::uint32_t zone = bridge::uniform_zone(n);
    for (std::uint32_t h : {0u, 1u, 499'999u, 500'000u, 777'777u, 999'998u, 999'999u}) {
        // The words that map to h run from the rounded-up quotient h * 2^32 / n to just before the
        // same quotient for h + 1. For h = 1 that is 4295 up to but not including 8590.
        auto first = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(h) << 32) + n - 1) / n);
        // The end needs 64 bits: for the last result, 999,999, it is exactly 2^32, which a 32-bit
        // variable would turn into 0 and so leave the loop without a single round.
        auto end = static_cast<std::uint64_t>((((static_cast<std::uint64_t>(h) + 1) << 32) + n - 1) / n);
        int accepted = 0;
        for (std::uint64_t v = first; v < end; ++v) {
            std::uint64_t m = v * n;
            ASSERT_EQ(m >> 32, h);
            if (static_cast<std::uint32_t>(m) <= zone) ++accepted;
        }
        // For h = 0 the words are 0 to 4294, and those up to 4095 stay within the zone, since 4095
        // * 10^6 does not exceed 4,095,999,999. The other 199 are drawn again, which is what makes
        // the results equally likely.
        EXPECT_EQ(accepted, 4096) << "result " << h;
    }
}

TEST(Generators, IdsAndPasswordsAreZeroPaddedDigits) {
    // With evenly spread values about one in ten starts with a zero, so 2000 rounds are ample to
    // show a lost leading zero as a text that is too short.
    for (int i = 0; i < 2000; ++i) {
        auto id = bridge::generate_id();
        auto pw = bridge::generate_password();
        ASSERT_TRUE(bridge::is_valid_stable_id(id)) << id;
        ASSERT_EQ(pw.size(), 6u);
        ASSERT_EQ(pw.find_first_not_of("0123456789"), std::string::npos) << pw;
    }
}

TEST(Generators, StableIdsAreExactlyNineAsciiDigits) {
    // The cases cover a length one off on either side, a letter, a blank inside, the empty text,
    // and a text of eighteen bytes outside ASCII, which has to fail whatever a locale-aware digit
    // test would say.
    const std::pair<std::string, bool> cases[] = {
        {"123456789", true},
        {"000000000", true},
        {"12345678", false},
        {"1234567890", false},
        {"12345678a", false},
        {"1234 6789", false},
        {"", false},
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(bridge::is_valid_stable_id(text), valid) << text;
}

// ---------------------------------------------------------------------------------------------------------
// Messages and the bearer check

TEST(Messages, ClientMessagesFromObjectsAndArrays) {
    // In the object form the order of members is free, an unknown member is ignored, and a null
    // password reads as an absent one.
    auto reg = bridge::parse_client_msg(R"({"id":"123456789","type":"host_register","password":null,"x":1})");
    ASSERT_TRUE(reg);
    auto& r = std::get<bridge::HostRegister>(*reg);
    EXPECT_EQ(r.id, std::optional<std::string>("123456789"));
    EXPECT_FALSE(r.password);

    // In the array form the position gives the meaning: type, ID, password. Both optional values
    // of host_register may be left off the end, as the last accepted case below shows.
    auto viewer = bridge::parse_client_msg(R"(["viewer_connect","111222333","pw"])");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(std::get<bridge::ViewerConnect>(*viewer).password, "pw");
    auto kick = bridge::parse_client_msg(R"({"type":"host_kick_viewer","password":"p","id":"1"})");
    ASSERT_TRUE(kick);
    EXPECT_EQ(std::get<bridge::HostKickViewer>(*kick).id, "1");
    EXPECT_TRUE(bridge::parse_client_msg(R"(["host_register"])"));

    // Besides broken JSON and wrong types, the list pins the strict edges: a member given twice, a
    // required value left out, and an array with more values than the message has are refused
    // instead of being read in part.
    for (const char* bad :
         {"", "nope", "{}", R"({"type":5})", R"({"type":"viewer_connect","id":"1"})",
          R"({"type":"host_register","id":1})", R"({"type":"x","id":"1","password":"p"})",
          R"({"type":"viewer_connect","id":"1","password":"p","password":"q"})", R"(["viewer_connect","1"])",
          R"(["viewer_connect","1","p","extra"])", R"(["host_register",null,null,null])", R"([1,"2","3"])",
          "[]", "\"host_register\""})
        EXPECT_FALSE(bridge::parse_client_msg(bad)) << bad;
}

TEST(Messages, ServerMessagesAreCompactWithTypeFirst) {
    // The ID and password travel as strings, so their leading zeros survive; as JSON numbers both
    // would arrive as 42.
    EXPECT_EQ(bridge::to_json(bridge::MsgRegistered{"000000042", "000042"}),
              R"({"type":"registered","id":"000000042","password":"000042"})");
    EXPECT_EQ(bridge::to_json(bridge::MsgPaired{}), R"({"type":"paired"})");
    EXPECT_EQ(bridge::to_json(bridge::MsgWebViewer{"10.0.0.5:22"}),
              R"({"type":"web_viewer","target":"10.0.0.5:22"})");
    // An absent target is written as an explicit null, not left out, so the host finds the member
    // in both forms.
    EXPECT_EQ(bridge::to_json(bridge::MsgWebViewer{std::nullopt}), R"({"type":"web_viewer","target":null})");
    EXPECT_EQ(bridge::to_json(bridge::MsgError{kTooMany}),
              R"({"type":"error","message":")" + kTooMany + "\"}");
    EXPECT_EQ(bridge::kViewerLeft.size(), 22u);
}

// ---------------------------------------------------------------------------------------------------------
// Registration and the pairing check

TEST(Store, RegistrationKeepsValidStableIdsAndReplacesTheirEntries) {
    auto state = make_state();
    auto a = register_test_host(state, "123456789", "one");
    // The second registration uses the same ID with an empty password. An empty password counts as
    // none given, so six digits are generated in its place.
    auto b = register_test_host(state, "123456789", "");
    EXPECT_EQ(b.id, "123456789");
    EXPECT_EQ(b.password.size(), 6u);
    EXPECT_NE(a.registration, b.registration);
    EXPECT_EQ(entry_copy(state, "123456789").registration, b.registration);
    // The replaced registration's queue lost its sender: it reads closed once drained.
    EXPECT_TRUE(a.queue.try_recv().closed());

    // Eight digits are not a valid stable ID. The request is not refused: the host is given a
    // generated ID instead of the one it asked for.
    auto generated = register_test_host(state, "12345678", std::nullopt);
    EXPECT_NE(generated.id, "12345678");
    EXPECT_TRUE(bridge::is_valid_stable_id(generated.id));
}

TEST(Store, FifthWrongPasswordIsStillIncorrectThenEveryAttemptIsRefused) {
    auto state = make_state(/*real_hash=*/true);
    auto host = register_test_host(state, std::nullopt, "Secret");
    // The five attempts differ from the right password in case or blanks alone, or are empty, so
    // the comparison has to be exact. They also bring the count to 5, and the fifth still gets the
    // ordinary answer.
    for (const char* wrong : {"secret", "Secret ", " Secret", "SECRET", ""})
        EXPECT_EQ(refusal(check(state, host.id, wrong)), "incorrect password") << wrong;
    EXPECT_EQ(entry_copy(state, host.id).failed, 5u);
    // From a count of 5 on, even the right password is refused, for viewers and kicks alike, and
    // the refused attempts do not raise the count further.
    EXPECT_EQ(refusal(check(state, host.id, "Secret")), kTooMany);
    EXPECT_EQ(refusal(check(state, host.id, "Secret", bridge::CheckKind::Kick)), kTooMany);
    EXPECT_EQ(entry_copy(state, host.id).failed, 5u);
    EXPECT_FALSE(entry_copy(state, host.id).viewer_active);
}

TEST(Store, ARightPasswordWhileAViewerIsAttachedIsRefusedWithoutCounting) {
    auto state = make_state();
    auto host = register_test_host(state, std::nullopt, "pw");
    // Passing as a viewer also takes the host's one viewer slot, which is why the identical check
    // three lines below is refused.
    auto first = check(state, host.id, "pw");
    ASSERT_TRUE(std::holds_alternative<bridge::CheckPassed>(first));
    EXPECT_TRUE(entry_copy(state, host.id).viewer_active);
    EXPECT_EQ(refusal(check(state, host.id, "pw")), kAlready);
    // Being told that the host is busy must not count as a failure, or a viewer with the right
    // password who keeps retrying would lock the host.
    EXPECT_EQ(entry_copy(state, host.id).failed, 0u);
    // A kick passes regardless of the viewer and leaves the flag alone.
    auto kick = check(state, host.id, "pw", bridge::CheckKind::Kick);
    ASSERT_TRUE(std::holds_alternative<bridge::CheckPassed>(kick));
    // A kick takes no slot and so gets no pairing of its own; its pairing ID is 0.
    EXPECT_EQ(std::get<bridge::CheckPassed>(kick).pairing.id, 0u);
    EXPECT_TRUE(entry_copy(state, host.id).viewer_active);
    EXPECT_EQ(refusal(check(state, "999999999", "pw")), "no host is registered under that ID");
}

TEST(Store, AFailingHashIsNeitherARefusalNorACountedFailure) {
    auto state = make_state();
    auto host = register_test_host(state, std::nullopt, "pw");
    // The hasher is replaced after the registration, so the host is stored with a good hash and
    // the failure falls in the later check.
    state.hosts->hasher = [](std::string_view, const bridge::Salt&) -> bridge::Hash {
        throw std::runtime_error("argon2 failed");
    };
    EXPECT_TRUE(std::holds_alternative<bridge::HashFailed>(check(state, host.id, "pw")));
    EXPECT_EQ(entry_copy(state, host.id).failed, 0u);
    auto [tx, rx] = rt::channel<bridge::ToHost>();
    // If the password cannot be hashed, registering fails and must leave no entry behind under the
    // requested ID.
    EXPECT_FALSE(rt::block_on(bridge::register_host(state, std::move(tx), "222333444", "pw")));
    EXPECT_FALSE(entry_exists(state, "222333444"));
    auto tunnel = rt::block_on(bridge::pair_agent_tunnel(state, host.id, "pw", "h:1"));
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().message, "password hashing failed");
}

// Holds every hash until released, so a test can change the store while a pairing's hash is in flight.
struct HeldHashes {
    std::mutex m;
    std::condition_variable cv;
    // This counts the hashes begun and also numbers them from 0. A hash leaves once `released`
    // exceeds its number, so released = 1 lets hash 0 go while hash 1 keeps waiting.
    int started = 0;
    int released = 0;
    std::function<void()> on_hash;  // runs inside the hash, before it waits

    void install(const bridge::BridgeState& state) {
        // The hasher keeps a pointer to this object, so the object has to outlive the checks that
        // use it; the tests join their threads before it goes out of scope.
        state.hosts->hasher = [this](std::string_view pw, const bridge::Salt& salt) {
            std::unique_lock lk(m);
            int mine = started++;
            // The hook runs with the mutex held. It must not call wait_started or release_all,
            // which take the same mutex; in return, its effects are complete once wait_started
            // returns.
            if (on_hash) on_hash();
            cv.notify_all();
            // Waiting gives the mutex back, so further hashes can begin and be counted while this
            // one is held.
            cv.wait(lk, [&] { return released > mine; });
            return fast_hash(pw, salt);
        };
    }
    void wait_started(int n) {
        std::unique_lock lk(m);
        // The limit turns a hash that does not begin into a failed test instead of one that hangs.
        ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return started >= n; }));
    }
    void release_all() {
        std::lock_guard lk(m);
        // The number lies far above any count reached here, so hashes that begin later, such as
        // the repeat after a replaced registration, pass without another release.
        released = 1 << 20;
        cv.notify_all();
    }
};

TEST(Store, APairingWhoseRegistrationWasReplacedDuringTheHashChecksTheNewOne) {
    struct Case {
        const char* name;
        const char* given;     // the password the viewer sends
        const char* newer;     // the replacing registration's password
        std::string expect;    // outcome
        std::uint32_t failed;  // failures counted on the newer registration
    };
    // In the second case the hash in flight was begun for a registration whose password is "one".
    // Since that registration is gone, the answer must come from the newer one, where "one" is
    // wrong and counts as its first failure.
    const Case cases[] = {
        {"matches the newer", "two", "two", "<passed>", 0},
        {"matched only the replaced one", "one", "two", "incorrect password", 1},
    };
    for (const auto& c : cases) {
        auto state = make_state();
        auto old = register_test_host(state, "700000001", "one");
        HeldHashes held;
        held.install(state);
        std::optional<bridge::CheckOutcome> outcome;
        std::thread viewer([&] { outcome = check(state, "700000001", c.given); });
        // The viewer must be inside its hash, with the old registration already read, before the
        // replacement begins; otherwise it could simply find the new entry and the restart would
        // go untested.
        held.wait_started(1);
        // The replacing registration hashes too: let its own hash through first.
        std::thread replace([&] {
            state.hosts->hasher = fast_hash;
            auto [tx, rx] = rt::channel<bridge::ToHost>();
            auto reg = rt::block_on(bridge::register_host(state, std::move(tx), "700000001", c.newer));
            ASSERT_TRUE(reg);
            held.install(state);
        });
        // The replacement is complete before any held hash is let go, so the viewer is certain to
        // find a different registration when its hash returns.
        replace.join();
        held.release_all();
        viewer.join();
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(refusal(*outcome), c.expect) << c.name;
        EXPECT_EQ(entry_copy(state, "700000001").failed, c.failed) << c.name;
        EXPECT_NE(entry_copy(state, "700000001").registration, old.registration);
    }
}

TEST(Store, RestartsAfterReplacementAreBounded) {
    auto state = make_state();
    register_test_host(state, "700000002", "pw");
    // Every hash sees the entry replaced underneath it.
    std::atomic<int> hashes{0};
    state.hosts->hasher = [&](std::string_view pw, const bridge::Salt& salt) {
        ++hashes;
        auto entry = *state.hosts->get("700000002");
        // Changing the registration number inside the hash means that the entry found afterwards
        // is not the one the hash was begun for, in every round.
        entry.registration += 1000;
        state.hosts->put("700000002", std::move(entry));
        return fast_hash(pw, salt);
    };
    EXPECT_EQ(refusal(check(state, "700000002", "pw")), "no host is registered under that ID");
    // That is the first attempt plus the permitted restarts. Running out of them is answered like
    // an unknown ID and counts no failure, as no password was judged against a current entry.
    EXPECT_EQ(hashes.load(), bridge::kMaxPairingRestarts + 1);
    EXPECT_EQ(entry_copy(state, "700000002").failed, 0u);
}

TEST(Store, AnEntryRemovedDuringTheHashIsNoHost) {
    auto state = make_state();
    auto host = register_test_host(state, "700000003", "pw");
    HeldHashes held;
    // The entry goes after the check has read it and before the hash returns. The password is
    // right, so the refusal can come from the missing entry alone.
    held.on_hash = [&] { bridge::remove_host(state, host.id, host.registration); };
    held.install(state);
    std::optional<bridge::CheckOutcome> outcome;
    std::thread viewer([&] { outcome = check(state, host.id, "pw"); });
    held.wait_started(1);
    held.release_all();
    viewer.join();
    EXPECT_EQ(refusal(*outcome), "no host is registered under that ID");
}

TEST(Store, HashesBeyondTheSlotsWaitTheirTurnWithoutHoldingAThread) {
    auto state = make_state();
    auto host = register_test_host(state, std::nullopt, "pw");
    state.hosts->hash_slots = std::make_shared<bridge::HashSlots>(2);
    HeldHashes held;
    held.install(state);
    std::vector<std::thread> viewers;
    std::atomic<int> answered{0};
    // Three checks compete for two slots. They use a wrong password so that each one leaves a
    // trace: the failure count at the end shows that the one that waited was judged too.
    for (int i = 0; i < 3; ++i)
        viewers.emplace_back([&] {
            check(state, host.id, "wrong");
            ++answered;
        });
    held.wait_started(2);
    // The pause gives a third hash time to begin wrongly; without it the count of 2 could be read
    // before the fault had a chance to show.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lk(held.m);
        EXPECT_EQ(held.started, 2) << "a third hash ran beside the two slots";
    }
    held.release_all();
    for (auto& t : viewers) t.join();
    EXPECT_EQ(held.started, 3);
    EXPECT_EQ(answered.load(), 3);
    EXPECT_EQ(entry_copy(state, host.id).failed, 3u);
}

TEST(Store, PartiesTakeTurnsForHashSlotsAndGoneJobsNeverHash) {
    auto state = make_state();
    auto host = register_test_host(state, std::nullopt, "pw");
    // With a single slot, the order in which hashes begin is exactly the order in which the turns
    // are given out.
    state.hosts->hash_slots = std::make_shared<bridge::HashSlots>(1);
    std::mutex order_m;
    std::vector<std::string> order;  // the password of each hash, in the order the hashes started
    HeldHashes held;
    // This hasher notes the password before it waits and uses the counters of `held` directly,
    // without install, so wait_started works as in the other tests.
    state.hosts->hasher = [&](std::string_view pw, const bridge::Salt& salt) {
        {
            std::lock_guard lk(order_m);
            order.emplace_back(pw);
        }
        std::unique_lock lk(held.m);
        int mine = held.started++;
        held.cv.notify_all();
        held.cv.wait(lk, [&] { return held.released > mine; });
        return fast_hash(pw, salt);
    };
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> checks;
    auto start = [&](std::string party, std::string pw, std::function<bool()> wanted = {}) {
        // The arguments are copied into the thread, as the caller's strings are gone by the time
        // it runs; the state and host are referenced and outlive the join.
        checks.emplace_back([&state, &host, party, pw, wanted] {
            bridge::HashJob job{party, wanted};
            rt::block_on(bridge::check_pairing(state, host.id, pw, bridge::CheckKind::Kick, std::move(job)));
        });
    };
    start("flood", "flood-0");
    // The first job has to occupy the slot before the others start, so that those really queue.
    held.wait_started(1);
    for (int i = 1; i < 6; ++i) start("flood", "flood-" + std::to_string(i));
    start("gone", "gone-0", [gone] { return !gone->load(); });
    // Waiting are five more jobs of the flood and the one that will be gone, six together. The
    // viewer is started after that count is reached, which puts it last by arrival.
    for (int i = 0; i < 200 && state.hosts->hash_slots->waiting() < 6; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(state.hosts->hash_slots->waiting(), 6u);
    start("viewer", "viewer-0");
    for (int i = 0; i < 200 && state.hosts->hash_slots->waiting() < 7; ++i) std::this_thread::sleep_for(2ms);
    gone->store(true);  // its socket went while it waited
    // One hash at a time, in turn.
    for (int n = 1; n <= 7; ++n) {
        {
            std::lock_guard lk(held.m);
            // Setting the count to n lets hash n - 1 finish. The loop then waits for the next one
            // to begin, except after the seventh, when no job is left that still has to hash.
            held.released = n;
            held.cv.notify_all();
        }
        if (n < 7) held.wait_started(n + 1);
    }
    for (auto& t : checks) t.join();
    // Six flood jobs and one viewer job make seven; the job whose party left is dropped when its
    // turn comes.
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(std::count(order.begin(), order.end(), "gone-0"), 0) << "a job whose socket went was hashed";
    auto viewer_at = std::find(order.begin(), order.end(), "viewer-0") - order.begin();
    // By arrival the viewer would come after all six flood jobs, at index 6. Taking turns between
    // parties, it follows flood-0 and at most one other job, so index 2 is the latest.
    EXPECT_LE(viewer_at, 2) << "the viewer waited behind the flood's queue";
    EXPECT_EQ(state.hosts->hash_slots->waiting(), 0u);
}

TEST(Store, RemovalEndOfViewerAndReleaseActOnlyOnTheirOwnRegistrationAndPairing) {
    auto state = make_state();
    auto first = register_test_host(state, "800000001", "pw");
    auto first_pairing = std::get<bridge::CheckPassed>(check(state, first.id, "pw")).pairing;
    // Registering the same ID again leaves two sets of handles, an old and a current one, and the
    // steps below show that the old ones have no effect.
    auto second = register_test_host(state, "800000001", "pw");
    auto second_pairing = std::get<bridge::CheckPassed>(check(state, second.id, "pw")).pairing;

    // The replaced registration's connection ends, its viewer ends, its guard releases: nothing changes.
    bridge::remove_host(state, first.id, first.registration);
    bridge::end_viewer(state, first_pairing);
    rt::block_on(bridge::release_agent(state, first_pairing));
    ASSERT_TRUE(entry_exists(state, second.id));
    EXPECT_TRUE(entry_copy(state, second.id).viewer_active);
    EXPECT_EQ(entry_copy(state, second.id).viewer_pairing, second_pairing.id);
    // The short wait is there to prove an absence: a detach sent by mistake would already be
    // queued.
    EXPECT_FALSE(second.next(50ms)) << "no detach may reach the newer host";

    // Its own release frees the slot and tells the host which pairing to let go.
    rt::block_on(bridge::release_agent(state, second_pairing));
    EXPECT_FALSE(entry_copy(state, second.id).viewer_active);
    auto item = second.next();
    ASSERT_TRUE(item);
    ASSERT_TRUE(std::holds_alternative<bridge::ToHost::Detach>(item->item));
    EXPECT_EQ(std::get<bridge::ToHost::Detach>(item->item).pairing, second_pairing.id);
    // A second release of the same pairing does nothing.
    rt::block_on(bridge::release_agent(state, second_pairing));
    EXPECT_FALSE(second.next(50ms));

    // The release by ID alone acts on whatever entry is there (and detaches whoever is attached).
    auto third = std::get<bridge::CheckPassed>(check(state, second.id, "pw")).pairing;
    // A new pairing gets a new ID, which is what lets a late release of the earlier pairing be
    // recognised and ignored.
    EXPECT_NE(third.id, second_pairing.id);
    // Passing a string instead of a pairing selects the release by ID. Its detach carries pairing
    // 0, which on the host's side means whoever is attached.
    rt::block_on(bridge::release_agent(state, std::string(second.id)));
    EXPECT_FALSE(entry_copy(state, second.id).viewer_active);
    item = second.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<bridge::ToHost::Detach>(item->item).pairing, 0u);
    rt::block_on(bridge::release_agent(state, std::string("111111111")));  // unknown: nothing happens

    bridge::remove_host(state, second.id, second.registration);
    EXPECT_FALSE(entry_exists(state, second.id));
}

// ---------------------------------------------------------------------------------------------------------
// The agent tunnel

struct TunnelFixture {
    // The order of these members matters: the host is registered with the state during
    // construction, and the stream, declared later, is destroyed before both.
    bridge::BridgeState state = make_state();
    TestHost host = register_test_host(state, std::nullopt, "pw");
    rt::Sender<rt::WsMessage> viewer;  // the host's side of the tunnel's channel
    std::optional<bridge::AgentTunnel> tunnel;
    std::optional<dial::AsyncStream> stream;

    // Pairs and takes the attach, as the host's task would.
    void pair(std::optional<std::string> target = "127.0.0.1:22") {
        auto t = rt::block_on(bridge::pair_agent_tunnel(state, host.id, "pw", std::move(target)));
        ASSERT_TRUE(t) << t.error().message;
        // Taking the three items one after another also checks their order: the attach, then the
        // web_viewer text, then paired.
        auto attach = host.next();
        ASSERT_TRUE(attach);
        ASSERT_TRUE(std::holds_alternative<bridge::ToHost::Attach>(attach->item)) << "the attach comes first";
        auto& a = std::get<bridge::ToHost::Attach>(attach->item);
        viewer = std::move(a.viewer);
        attach_pairing = a.pairing;
        web_viewer = host.next_text();
        paired = host.next_text();
        pairing = t->pairing();
        auto tunnel_impl = std::make_unique<bridge::AgentTunnel>(std::move(*t));
        // The stream is about to own the tunnel and hides its type, so a raw pointer is kept for
        // reading the unsent count. It is valid only as long as the stream holds that tunnel.
        auto* raw = tunnel_impl.get();
        unsent = [raw] { return raw->unsent_bytes(); };
        stream.emplace(std::move(tunnel_impl));
    }
    void from_host(rt::WsMessage m) { ASSERT_TRUE(viewer.send(std::move(m))); }
    // One read with a buffer of `size`; the text of what was read, or the error's message.
    std::pair<error_code, std::string> read(std::size_t size) {
        // The closure is a temporary that lives to the end of this statement, and block_on returns
        // after the coroutine has finished, so its captures stay valid throughout.
        return rt::block_on([this, size]() -> rt::Task<std::pair<error_code, std::string>> {
            std::string buf(size, '\0');
            auto [ec, n] =
                co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            // The buffer is cut to the bytes really read, so a short read and a read that failed
            // with nothing can be compared as text.
            buf.resize(n);
            co_return std::make_pair(ec, buf);
        }());
    }
    error_code write(std::string data, std::size_t* written = nullptr) {
        return rt::block_on([this, data = std::move(data), written]() -> rt::Task<error_code> {
            auto [ec, n] =
                co_await stream->async_write_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
            if (written) *written = n;
            co_return ec;
        }());
    }

    std::size_t tunnel_unsent() { return unsent(); }
    std::function<std::size_t()> unsent;

    std::string web_viewer, paired;
    std::uint64_t attach_pairing = 0;
    bridge::Pairing pairing;
};

TEST(Tunnel, PairingQueuesTheAttachThenWebViewerAndPaired) {
    TunnelFixture f;
    f.pair("10.1.2.3:3389");
    EXPECT_EQ(f.web_viewer, R"({"type":"web_viewer","target":"10.1.2.3:3389"})");
    EXPECT_EQ(f.paired, R"({"type":"paired"})");
    EXPECT_EQ(f.attach_pairing, f.pairing.id);
    // The pairing remembers which registration it belongs to, so that its release cannot touch a
    // later registration under the same ID.
    EXPECT_EQ(f.pairing.registration, f.host.registration);
    EXPECT_TRUE(entry_copy(f.state, f.host.id).viewer_active);

    TunnelFixture none;
    none.pair(std::nullopt);
    EXPECT_EQ(none.web_viewer, R"({"type":"web_viewer","target":null})");
}

TEST(Tunnel, PairingFailuresAndAHostThatIsGone) {
    TunnelFixture f;
    auto wrong = rt::block_on(bridge::pair_agent_tunnel(f.state, f.host.id, "nope", "h:1"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "incorrect password");
    EXPECT_EQ(entry_copy(f.state, f.host.id).failed, 1u);

    // The password check still passes and takes the viewer slot, and queueing the attach then
    // fails. The slot has to be given back, or the entry would stay busy with no viewer attached.
    f.host.queue.close();  // the host's task is gone, its entry still there
    auto gone = rt::block_on(bridge::pair_agent_tunnel(f.state, f.host.id, "pw", "h:1"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "host disconnected before pairing completed");
    EXPECT_FALSE(entry_copy(f.state, f.host.id).viewer_active);
}

TEST(Tunnel, ReadsTakeFramesPieceByPieceAndSkipWhatCarriesNoBytes) {
    TunnelFixture f;
    f.pair();
    std::string big(1000, '\0');
    // The repeating alphabet makes a lost, doubled or swapped byte visible, which a run of equal
    // characters would hide.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    f.from_host(rt::WsMessage::binary(big));
    f.from_host(rt::WsMessage::text("ignored text"));
    f.from_host(rt::WsMessage{rt::WsKind::Ping, "p"});
    f.from_host(rt::WsMessage{rt::WsKind::Pong, ""});
    f.from_host(rt::WsMessage::close());
    f.from_host(rt::WsMessage::binary(""));
    f.from_host(rt::WsMessage::binary("next"));
    // 1000 one-byte reads come from the first frame alone; the second frame is still waiting after them.
    std::string got;
    for (int i = 0; i < 1000; ++i) {
        auto [ec, s] = f.read(1);
        ASSERT_FALSE(ec);
        ASSERT_EQ(s.size(), 1u);
        got += s;
    }
    EXPECT_EQ(got, big);
    // One read has to step over five frames: the text, ping, pong, close and the empty binary one.
    // A close frame from the host is thus not the end of the stream; the end is the channel losing
    // its sender, as shown below.
    auto [ec, s] = f.read(64);
    EXPECT_FALSE(ec);
    EXPECT_EQ(s, "next");
    // The end of the channel is the end of the stream.
    f.viewer.reset();
    auto [eof, none] = f.read(64);
    EXPECT_EQ(eof, asio::error::eof);
    EXPECT_EQ(none, "");
}

TEST(Tunnel, EachWriteIsOneBinaryFrameAndAGoneHostIsAgentGone) {
    TunnelFixture f;
    f.pair();
    std::size_t n = 0;
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end: two control bytes and "hello" make 7.
    EXPECT_FALSE(f.write(std::string("\x00\x01hello", 7), &n));
    EXPECT_EQ(n, 7u);
    // An empty write is not dropped: the loop below expects a second frame, without data.
    EXPECT_FALSE(f.write("", &n));
    EXPECT_EQ(n, 0u);
    for (std::string want : {std::string("\x00\x01hello", 7), std::string()}) {
        auto item = f.host.next();
        ASSERT_TRUE(item);
        auto& frame = std::get<bridge::ToHost::Frame>(item->item);
        EXPECT_EQ(frame.message.kind, rt::WsKind::Binary);
        EXPECT_EQ(frame.message.data, want);
    }
    f.host.queue.close();
    auto ec = f.write("late");
    EXPECT_EQ(ec, boost::system::errc::broken_pipe);
    EXPECT_EQ(ec.message(), "agent gone");
}

TEST(Tunnel, WritesWaitWhileTheHostHasNotSentWhatIsQueuedAndReadsHoldTheHostBack) {
    TunnelFixture f;
    f.pair();
    const std::string chunk(64 * 1024, 'x');
    const std::size_t fit = bridge::kTunnelWriteBudget / chunk.size();
    for (std::size_t i = 0; i < fit; ++i) ASSERT_FALSE(f.write(chunk));
    // This holds only while the budget is a whole multiple of the 64 KiB chunk; with another
    // budget the loop would leave a rest unspent and the next write might not have to wait.
    EXPECT_EQ(f.tunnel_unsent(), bridge::kTunnelWriteBudget);
    // The budget is spent: a write waits, and a cancelled one queues nothing.
    auto cancelled = rt::block_on([&]() -> rt::Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto write = f.stream->async_write_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Both operations run together and the first to finish cancels the other. Index 1 is the
        // timer, so the write was still waiting when it was cancelled.
        auto which = co_await (std::move(write) || std::move(tick));
        co_return which.index() == 1;
    }());
    EXPECT_TRUE(cancelled);
    std::vector<bridge::ToHost> queued;
    while (auto item = f.host.next(50ms)) queued.push_back(std::move(*item));
    // As many frames as were written before, so the cancelled write left none. The frames are kept
    // in `queued` on purpose, since dropping them would give their bytes back to the budget.
    EXPECT_EQ(queued.size(), fit);
    // The host's task sends one frame (drops it): a waiting write goes through.
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        // Destroying one frame returns its 64 KiB, enough for the five bytes of the write that
        // waits in the main thread.
        queued.erase(queued.begin());
    });
    EXPECT_FALSE(f.write("after"));
    sender.join();
    auto last = f.host.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<bridge::ToHost::Frame>(last->item).message.data, "after");

    // A frame from the host keeps its reader's charge until the tunnel's user has read all of it.
    auto reader_budget = rt::ByteBudget::make(1 << 20);
    f.from_host(rt::WsMessage(rt::WsKind::Binary, std::string(100, 'h'), reader_budget->charge(100)));
    EXPECT_EQ(f.read(60).second.size(), 60u);
    // After 60 of 100 bytes the whole charge still stands: it belongs to the frame, not to the
    // bytes. The second read asks for 60, gets the remaining 40 and thereby frees the frame.
    EXPECT_EQ(reader_budget->used(), 100u);
    EXPECT_EQ(f.read(60).second.size(), 40u);
    EXPECT_EQ(reader_budget->used(), 0u);
}

TEST(Tunnel, ACancelledReadConsumesNothingAndCloseEndsAPendingRead) {
    TunnelFixture f;
    f.pair();
    auto cancelled = rt::block_on([&]() -> rt::Task<error_code> {
        using namespace asio::experimental::awaitable_operators;
        std::string buf(16, '\0');
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto read = f.stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto which = co_await (std::move(read) || std::move(tick));
        // If the read wins, an empty error code is returned, so the comparison below fails instead
        // of passing by accident.
        if (which.index() != 1) co_return error_code{};
        co_return asio::error::timed_out;
    }());
    EXPECT_EQ(cancelled, asio::error::timed_out);
    f.from_host(rt::WsMessage::binary("after"));
    // The frame arrives after the cancelled read, and this read must get it whole; a waiter left
    // behind by the cancelled one would have swallowed it.
    auto [ec, s] = f.read(16);
    EXPECT_FALSE(ec);
    EXPECT_EQ(s, "after");

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        f.stream->close();
    });
    auto [aborted, nothing] = f.read(16);
    closer.join();
    // Closing from this side ends the read with operation_aborted, distinct from the eof that a
    // host's leaving gives.
    EXPECT_EQ(aborted, asio::error::operation_aborted);
}

TEST(Tunnel, DroppingTheGuardFreesTheHostForTheNextViewer) {
    TunnelFixture f;
    f.pair();
    // This first shows that the slot is taken, so the passing check at the end can be credited to
    // the guard's destructor.
    EXPECT_EQ(refusal(check(f.state, f.host.id, "pw")), kAlready);
    { dial::AgentGuard guard(f.state, f.pairing); }
    auto item = f.host.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<bridge::ToHost::Detach>(item->item).pairing, f.pairing.id);
    EXPECT_FALSE(entry_copy(f.state, f.host.id).viewer_active);
    EXPECT_TRUE(std::holds_alternative<bridge::CheckPassed>(check(f.state, f.host.id, "pw")));
}

// ---------------------------------------------------------------------------------------------------------
// Web-RDP tokens

TEST(WebTokens, RandomTokensAre32LowerCaseHexCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto t = bridge::random_token();
        ASSERT_EQ(t.size(), 32u);
        ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(WebTokens, SweepRemovesWhatIsNotAfterNowAndLogsTheCountAtDebug) {
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("%l|%v");
    // The logger is shared with the other tests of this process, so its level is remembered here
    // and both the level and the sinks are put back at the end.
    auto& logger = rt::log::get("bridge");
    auto old_level = logger.level();
    logger.set_level(spdlog::level::debug);
    logger.sinks().push_back(sink);

    auto map = bridge::new_web_tokens();
    auto now = rt::Clock::now();
    auto add = [&](const std::string& token, rt::Clock::time_point at) {
        map->insert(token, bridge::WebRdpToken{"123456789", "pw", std::nullopt, std::nullopt, at});
    };
    add("a", now - 1s);
    // An entry that expires exactly now is already expired. So a, b and c go, which makes three,
    // and d with one millisecond left stays.
    add("b", now);
    add("c", now - 10min);
    add("d", now + 1ms);
    EXPECT_EQ(bridge::sweep_web_tokens(*map, now), 3u);
    EXPECT_EQ(map->size(), 1u);
    EXPECT_TRUE(map->contains("d"));
    EXPECT_EQ(bridge::sweep_web_tokens(*map, now), 0u);
    logger.flush();
    // Two sweeps ran but one line is expected: a sweep that drops nothing logs nothing.
    EXPECT_EQ(log.str(), "debug|web-rdp token sweep: dropped 3 expired unused token(s)\n");

    auto& sinks = logger.sinks();
    // The sink writes into the local stream above, so it must leave the logger before that stream
    // is destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    logger.set_level(old_level);
}

TEST(WebTokens, LiveTokensAreBoundedInAllAndPerTicketAndFreedByUseExpiryAndSweep) {
    using Inserted = bridge::WebTokenMap::Inserted;
    auto map = bridge::new_web_tokens();
    const auto now = rt::Clock::now();
    auto entry = [](rt::Clock::time_point at) { return bridge::WebRdpToken{"1", "p", {}, {}, at}; };
    for (std::size_t i = 0; i < bridge::kMaxWebTokensPerTicket; ++i)
        ASSERT_EQ(map->insert("t" + std::to_string(i), entry(now + 1min), "ticket", now), Inserted::Ok);
    EXPECT_EQ(map->insert("over", entry(now + 1min), "ticket", now), Inserted::TooManyForTicket);
    EXPECT_FALSE(map->contains("over"));
    EXPECT_EQ(map->insert("other", entry(now + 1min), "another ticket", now), Inserted::Ok);
    // A token used, or one expired by now (dropped when the bound is met), gives its ticket room again.
    EXPECT_TRUE(map->take("t0").has_value());
    // Taking t0 left the ticket one below its bound, and this entry, which lasts a second, fills
    // it again.
    EXPECT_EQ(map->insert("again", entry(now + 1s), "ticket", now), Inserted::Ok);
    // At exactly one second later "again" has expired, so it is dropped to make room and the
    // ticket is back at its bound. That is why the next insert at the same instant is refused.
    EXPECT_EQ(map->insert("over", entry(now + 1min), "ticket", now + 1s), Inserted::Ok);
    EXPECT_FALSE(map->contains("again"));
    EXPECT_EQ(map->insert("over2", entry(now + 1min), "ticket", now + 1s), Inserted::TooManyForTicket);
    // A sweep frees the ticket's count too.
    EXPECT_EQ(map->remove_expired(now + 2min), 33u);
    // The sweep above dropped 33 entries: the 32 of the first ticket and the one of the other.
    EXPECT_EQ(map->size(), 0u);
    EXPECT_EQ(map->insert("fresh", entry(now + 3min), "ticket", now + 2min), Inserted::Ok);

    // In all: relay-token mints (no ticket) count only there.
    auto all = bridge::new_web_tokens();
    // This stops one short of the bound, so that the short-lived entry after the loop is the one
    // that fills the map and can later make room.
    for (std::size_t i = 0; i + 1 < bridge::kMaxWebTokens; ++i)
        ASSERT_EQ(all->insert("a" + std::to_string(i), entry(now + 1min), {}, now), Inserted::Ok);
    EXPECT_EQ(all->insert("short", entry(now + 1s), {}, now), Inserted::Ok);
    // This ticket holds no token in the new map, so the refusal comes from the bound on the whole
    // map and has its own result.
    EXPECT_EQ(all->insert("x", entry(now + 1min), "ticket", now), Inserted::TooMany);
    EXPECT_EQ(all->insert("y", entry(now + 1min), {}, now), Inserted::TooMany);
    // The same insert that was just refused passes one second later, because "short" has expired
    // by then. One goes and one comes, so the size is at the bound again.
    EXPECT_EQ(all->insert("y", entry(now + 1min), {}, now + 1s), Inserted::Ok);
    EXPECT_EQ(all->size(), bridge::kMaxWebTokens);
}

TEST(WebTokens, TheSweeperSweepsAtOnce) {
    auto map = bridge::new_web_tokens();
    map->insert("x", bridge::WebRdpToken{"1", "p", std::nullopt, std::nullopt, rt::Clock::now() - 1s});
    bridge::spawn_web_token_sweeper(map);
    // The entry is already expired when the sweeper starts, and the loop gives it about a second.
    // A sweeper that slept for a longer interval before its first round would fail here.
    for (int i = 0; i < 200 && map->size() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(map->size(), 0u);
}

}  // namespace
