/*
 * Exercises the session layer from its pure helpers up to a login on a real SSH server. Most tests
 * build a session record whose channels are live but have no shell behind them, keep the far ends,
 * and play the shell or the socket themselves. Records are then moved into a session store, so a
 * test takes its kill subscription or sets the last-seen time before that move. The supervisor
 * tests hold the outer ends of its channels and learn that it stopped from its output channel
 * closing. Input charges, shared atomics and polling with time limits stand in for direct views
 * into the code under test.
 */
#include "session.hpp"

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <thread>

#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "test_files.hpp"
#include "test_sshd.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using session::Chunk;
using session::KillSignal;
using session::RelaySession;
using ssh_target::CloseReason;
using ssh_target::Input;
using ssh_target::TermSize;

// The min keeps the subtraction from wrapping when the string is shorter than n: with 10 bytes and
// n of 65536 the start is 0 and the whole string comes back.
std::string tail_of(const std::string& s, std::size_t n) {
    return s.substr(s.size() - std::min(n, s.size()));
}
std::string as_string(const std::deque<char>& d) {
    return {d.begin(), d.end()};
}

TEST(Scrollback, KeepsExactlyTheLast64KiBAfterEveryAppend) {
    struct Case {
        std::size_t before;
        std::size_t chunk;
    };
    // The sums sit around the 65536 limit: 65000 + 536 and 1 + 65535 fill it exactly and lose
    // nothing, 65536 + 1 drops one byte, 60000 + 10000 drops 4464, and 100000 overflows it with
    // the chunk alone.
    const Case cases[] = {{0, 10},    {0, 65536},   {0, 100000}, {60000, 10000},
                          {65536, 1}, {65000, 536}, {1, 65535}};
    for (const auto& c : cases) {
        std::string before(c.before, 'a');
        // Old bytes cycle through letters and new ones through digits, so a trim that is off by
        // one shifts the pattern and the comparison fails, which a run of equal bytes would hide.
        for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('a' + i % 26);
        std::string chunk(c.chunk, 'x');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('0' + i % 10);
        std::deque<char> sb(before.begin(), before.end());
        session::append_scrollback(sb, chunk);
        EXPECT_EQ(as_string(sb), tail_of(before + chunk, session::kScrollbackLimit))
            << "before=" << c.before << " chunk=" << c.chunk;
    }
}

TEST(Notice, IsTheColouredFramedLine) {
    // "x" gives exactly 34 bytes.
    const std::string expected =
        "\x0d\x0a\x1b[38;5;179m\xe2\x94\x80\xe2\x94\x80\x20x\x20\xe2\x94\x80\xe2\x94\x80\x1b[0m\x0d\x0a";
    // The two line breaks take 4 bytes, the colour sequences 11 and 4, the four dashes 3 each, and
    // the x with its two spaces 3, which adds up to 34.
    EXPECT_EQ(expected.size(), 34u);
    EXPECT_EQ(session::notice_line("x"), expected);

    auto [tx, rx] = rt::channel<std::string>();
    session::notice(tx, "relay: hello");
    auto got = rx.try_recv();
    ASSERT_TRUE(got.item());
    EXPECT_EQ(*got.value, session::notice_line("relay: hello"));
    rx.close();
    session::notice(tx, "dropped without a word");  // a closed channel: nothing happens
}

// Runs `task` against a timer of `limit`: true when the task finished first.
bool finishes_within(rt::Task<void> task, std::chrono::milliseconds limit) {
    // The task and the limit are parameters, not captures, so they live in the coroutine's own
    // frame and do not depend on the lambda object.
    return rt::block_on([](rt::Task<void> task, std::chrono::milliseconds limit) -> rt::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto timer = rt::sleep_for(limit);
        // The || operator completes with the first side to succeed and cancels the other. Index 0
        // is the left operand, so swapping the two would turn the answer round.
        auto r = co_await (std::move(task) || std::move(timer));
        co_return r.index() == 0;
    }(std::move(task), limit));
}

TEST(DeadlineReached, PastSoonAndNever) {
    const std::int64_t now = rt::now_ms();
    EXPECT_TRUE(finishes_within(session::deadline_reached(now - 5000), 2000ms));
    EXPECT_TRUE(finishes_within(session::deadline_reached(now), 2000ms));
    EXPECT_TRUE(finishes_within(session::deadline_reached(now + 100), 3000ms));
    // For waits that must not end, the limit only has to be far shorter than the deadline: 200 ms
    // against 60 seconds. The true cases above use generous limits so that a slow machine does not
    // fail them.
    EXPECT_FALSE(finishes_within(session::deadline_reached(now + 60000), 200ms));
    EXPECT_FALSE(finishes_within(session::deadline_reached(std::nullopt), 300ms));
}

TEST(ReconnectDelay, OneTwoFourEightSixteenThenThirty) {
    const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30};
    int total = 0;
    // Attempts count from 1, hence the n - 1 when indexing the table.
    for (int n = 1; n <= session::kReconnectAttempts; ++n) {
        EXPECT_EQ(session::reconnect_delay(n).count(), expected[n - 1]) << "attempt " << n;
        total += static_cast<int>(session::reconnect_delay(n).count());
    }
    // The doubling part gives 1 + 2 + 4 + 8 + 16 = 31 and five waits of 30 add 150. A shorter run
    // of attempts would change the total, so this also guards their number.
    EXPECT_EQ(total, 181);
}

// A session record with live channels but no shell behind it; the test plays the shell's part through
// `output` (feeding the output pump) and reads what the session's senders carry.
struct FakeSession {
    rt::Sender<std::string> output;
    // Taking an item from here plays the shell draining its queue; the item carries its byte
    // charges along.
    rt::Receiver<Input> input;
    rt::Receiver<TermSize> resize;
    // Tests move this into a store, after which it must not be used through the fake any more,
    // while the channel ends above stay with the test.
    RelaySession record;
};

FakeSession fake_session(std::uint64_t instance, std::optional<std::int64_t> deadline = std::nullopt) {
    auto [btx, brx] = rt::broadcast<Chunk>(session::kBroadcastCapacity);
    auto scrollback = std::make_shared<session::Scrollback>();
    auto [otx, orx] = rt::channel<std::string>();
    // The pump works on the same scrollback and broadcast that go into the record below. That
    // sharing is what lets an attach line up its backlog with the live chunks.
    session::spawn_output_pump(std::move(orx), scrollback, btx);
    auto [itx, irx] = rt::channel<Input>();
    auto [rtx, rrx] = rt::channel<TermSize>();
    // The first watch receiver ends with this function. A test that wants to hear a kill
    // subscribes on the record's sender or attaches.
    auto [ktx, krx] = rt::watch<KillSignal>(std::nullopt);
    // Held through a shared pointer, so a test can backdate the time in the record and later see
    // the refreshed value through an attachment.
    auto last_seen = std::make_shared<session::LastSeen>();
    last_seen->at = rt::Clock::now();
    RelaySession rec{deadline,
                     "owner",
                     {"db1", 22, "alice"},
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::move(itx),
                     std::move(rtx),
                     rt::ByteBudget::make(session::kInputLimit),
                     scrollback,
                     last_seen,
                     std::move(btx),
                     std::move(ktx),
                     0,
                     instance};
    return FakeSession{std::move(otx), std::move(irx), std::move(rrx), std::move(rec)};
}

// Eight-byte chunks; 65536 is a multiple of 8, so a trimmed scrollback still starts on a chunk boundary.
std::string chunk_text(int i) {
    char buf[16];
    // Six padded digits keep each chunk at eight bytes, for example [000042]. That holds for
    // numbers up to 999999, far above the 20000 chunks used here.
    std::snprintf(buf, sizeof buf, "[%06d]", i);
    return buf;
}

void append_chunk_ids(std::string_view bytes, std::vector<int>& ids) {
    // The bytes must start on a chunk boundary, and an incomplete tail is ignored. The inner loop
    // skips the brackets, so [000042] yields 42.
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        int id = 0;
        for (std::size_t k = at + 1; k < at + 7; ++k) id = id * 10 + (bytes[k] - '0');
        ids.push_back(id);
    }
}

TEST(Attach, EveryChunkReachesAnAttachingSocketExactlyOnceUnderConcurrentOutput) {
    constexpr int kChunks = 20000;
    constexpr int kAttachers = 8;
    constexpr int kAhead = 128;
    auto store = session::new_session_store();
    auto fake = fake_session(1);
    store->insert("s", std::move(fake.record));
    // The last chunk each attached reader has. The producer stays at most kAhead chunks ahead of the
    // slowest: a reader more than 256 behind loses chunks by design, and the check would mean nothing.
    std::array<std::atomic<int>, kAttachers> progress;
    // The maximum means that this reader does not count, either because it has not attached yet or
    // because it has finished. The minimum taken in the producer then passes over it.
    for (auto& p : progress) p = std::numeric_limits<int>::max();
    progress[0] = -1;  // the first reader counts from the start, so the producer is never unbounded
    std::thread producer([&] {
        for (int i = 0; i < kChunks; ++i) {
            for (;;) {
                int slowest = std::numeric_limits<int>::max();
                for (auto& p : progress) slowest = std::min(slowest, p.load());
                // With no counted reader the producer runs freely. Otherwise a slowest value of -1
                // lets chunk 127 go, since 127 - 128 is -1, and holds back chunk 128 until that
                // reader reports progress.
                if (slowest == std::numeric_limits<int>::max() || slowest >= i - kAhead) break;
                std::this_thread::sleep_for(10us);
            }
            fake.output.send(chunk_text(i));
        }
    });

    struct Seen {
        std::vector<int> ids;
        std::size_t from_backlog = 0;
        bool lagged = false;
    };
    // Sized before the threads start and never resized, so each attacher can write its own element
    // without a lock.
    std::vector<Seen> seen(kAttachers);
    std::vector<std::thread> attachers;
    for (int a = 0; a < kAttachers; ++a) {
        // The pauses add up, so the attachers start at about 3, 15, 36 ms and so on, which spreads
        // the attaches over different points of the stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 9 * a));
        attachers.emplace_back([&, a] {
            auto& mine = progress[static_cast<std::size_t>(a)];
            // Holds the producer back while attaching; what is already queued keeps flowing meanwhile.
            mine = -1;
            auto outcome = store->attach("s", true);
            ASSERT_EQ(outcome.kind, session::AttachOutcome::Attached);
            std::optional<session::Attachment>& att = outcome.attachment;
            Seen& out = seen[static_cast<std::size_t>(a)];
            out.ids.reserve(kChunks);
            append_chunk_ids(att->backlog, out.ids);
            // Publishing the backlog's last number releases the producer, which the -1 above may
            // have stopped. With an empty backlog the -1 stays and still allows the first 128
            // chunks.
            if (!out.ids.empty()) mine = out.ids.back();
            out.from_backlog = out.ids.size();
            rt::block_on(
                [](session::Attachment* att, Seen* out, std::atomic<int>* mine, int last) -> rt::Task<void> {
                    // The check comes before the first receive because the backlog may already end
                    // with the last chunk, and then nothing more would arrive to wait for.
                    while (out->ids.empty() || out->ids.back() != last) {
                        auto r = co_await att->output.recv();
                        if (r.status == rt::RecvStatus::Lagged) {
                            // Leaving the loop on a lag still resets this reader's progress to the
                            // maximum, so the producer is not held up by a reader that has given
                            // up.
                            out->lagged = true;
                            break;
                        }
                        if (!r.item()) break;
                        // One dereference reaches the received Chunk, the second the text it
                        // points to.
                        append_chunk_ids(**r.value, out->ids);
                        *mine = out->ids.back();
                    }
                    *mine = std::numeric_limits<int>::max();
                }(&*att, &out, &mine, kChunks - 1));
        });
    }
    producer.join();
    // Joining comes before any look at the results, because the threads fill them without a lock.
    for (auto& t : attachers) t.join();
    for (int a = 0; a < kAttachers; ++a) {
        const auto& s = seen[static_cast<std::size_t>(a)];
        ASSERT_FALSE(s.lagged) << "attacher " << a << " fell behind the broadcast";
        ASSERT_FALSE(s.ids.empty());
        // Only the steps between neighbours are checked, not the first number. The scrollback
        // holds 65536 / 8 = 8192 chunks, so a late attacher may rightly start well after chunk 0.
        for (std::size_t k = 1; k < s.ids.size(); ++k)
            ASSERT_EQ(s.ids[k], s.ids[k - 1] + 1) << "attacher " << a << ": a chunk missing or repeated";
        EXPECT_EQ(s.ids.back(), kChunks - 1);
    }
    // Attaches really happened mid-stream: chunks both in the backlog and live.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
        return s.from_backlog > 0 && s.ids.size() > s.from_backlog;
    }));
}

TEST(Attach, RefreshesLastSeenAndIgnoresEarlierKills) {
    auto fake = fake_session(1);
    // An hour back makes the refresh visible: only an attach that sets the time again can bring it
    // within the last minute.
    fake.record.last_seen->at = rt::Clock::now() - 1h;
    fake.record.kill_tx.send(KillSignal("before the attach"));
    auto att = session::attach(fake.record);
    EXPECT_GT(att.last_seen->at, rt::Clock::now() - 1min);
    // The earlier kill is still the watch's current value, but the new receiver must treat it as
    // already seen, or a fresh attachment would end at once.
    EXPECT_EQ(att.kill.try_changed(), rt::WatchStatus::Unchanged);
    session::end_session(fake.record, "now");
    EXPECT_EQ(att.kill.try_changed(), rt::WatchStatus::Changed);
    EXPECT_EQ(att.kill.borrow(), KillSignal("now"));
}

TEST(InputBound, RefusesWhatWouldGoOverTheLimitAndHoldsChargesUntilTheItemIsGone) {
    auto fake = fake_session(1);
    auto att = session::attach(fake.record);
    auto reader = rt::ByteBudget::make(1 << 30);  // a socket reader's budget, never spent here
    const std::string mib(1 << 20, 'k');
    // Each frame is charged twice, to the session's budget and to the reader's. Four frames of 1
    // MiB reach the 4 MiB limit exactly, which is still allowed.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(session::queue_input(att, mib, reader->charge(mib.size())));
    EXPECT_EQ(att.input_budget->used(), session::kInputLimit);
    EXPECT_EQ(reader->used(), session::kInputLimit) << "the reader's charge travels with the bytes";

    // The reader's charge is made before the call decides, so a refusal has to release it again.
    EXPECT_FALSE(session::queue_input(att, "x", reader->charge(1))) << "one byte over the bound";
    EXPECT_EQ(att.input_budget->used(), session::kInputLimit) << "a refused frame queues nothing";
    EXPECT_EQ(reader->used(), session::kInputLimit) << "a refused frame's charge is given back";

    auto first = fake.input.try_recv();
    ASSERT_TRUE(first.item());
    EXPECT_EQ(first.value->bytes, mib);
    // The charge belongs to the item and not to its place in the queue, so holding the item in
    // this variable keeps the full 4 MiB in use.
    EXPECT_EQ(att.input_budget->used(), session::kInputLimit) << "taken from the queue, not yet written";
    first = {};  // written out: both holds go back
    EXPECT_EQ(att.input_budget->used(), 3u << 20);
    EXPECT_EQ(reader->used(), 3u << 20);
    // With 3 MiB in use there is room again. The empty charge shows that input may come without a
    // reader's budget behind it.
    EXPECT_TRUE(session::queue_input(att, "x", {}));

    fake.input.close();  // the session's input channel is gone: the bytes and their charges are dropped
    EXPECT_EQ(att.input_budget->used(), 0u);
    // The result tells whether the bound allowed the input, not whether it was delivered. On a
    // closed channel the item is dropped and both charges return to 0.
    EXPECT_TRUE(session::queue_input(att, "y", reader->charge(1)));
    EXPECT_EQ(att.input_budget->used(), 0u);
    EXPECT_EQ(reader->used(), 0u);
}

TEST(EndAndRemove, RemovesTheEntryAndTellsItsListenersWhy) {
    auto store = session::new_session_store();
    auto fake = fake_session(1);
    // Subscribing has to come before the insert, which moves the record and its sender away.
    auto kill = fake.record.kill_tx.subscribe();
    store->insert("s", std::move(fake.record));
    EXPECT_TRUE(store->end_and_remove("s", "terminated by a vault admin"));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(kill.try_changed(), rt::WatchStatus::Changed);
    EXPECT_EQ(kill.borrow(), KillSignal("terminated by a vault admin"));
    EXPECT_FALSE(store->end_and_remove("s", "again"));
}

std::uint64_t instance_under(session::Store& store, const std::string& id) {
    // Zero is what remains if the callback does not run for this ID, so the sessions in these
    // tests carry nonzero instance numbers.
    std::uint64_t instance = 0;
    store.with_session(id, [&](RelaySession& s) { instance = s.instance; });
    return instance;
}

// Openers of one free ID that register at the same moment: exactly one keeps the ID, and nobody's session
// replaces it; each refused opener still holds its own record (to end it).
TEST(InsertIfAbsent, RacingOpenersOfOneIdNeverReplaceEachOther) {
    constexpr int kOpeners = 8;
    for (int round = 0; round < 25; ++round) {
        auto store = session::new_session_store();
        std::vector<FakeSession> fakes;
        for (int i = 0; i < kOpeners; ++i) fakes.push_back(fake_session(static_cast<std::uint64_t>(i + 1)));
        std::atomic<bool> go{false};
        // An array of bool gives each thread its own object to write. A vector of bool packs its
        // flags into shared words, and parallel writes to neighbours would be a data race.
        std::array<bool, kOpeners> won{};
        std::array<bool, kOpeners> given_back{};  // a refused opener's own record, kill sender and all
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i)
            openers.emplace_back([&, i] {
                const auto k = static_cast<std::size_t>(i);
                while (!go.load()) std::this_thread::yield();
                // An empty result means the record was stored; otherwise the caller gets a record
                // back. Each thread moves from its own element, and the vector does not grow once
                // the threads run.
                auto refused = store->insert_if_absent("s", std::move(fakes[k].record));
                won[k] = !refused;
                // Record k carries instance k + 1, so this tells the opener's own record from the
                // winner's, and the sender check shows it came back usable.
                given_back[k] = refused && refused->instance == k + 1 && static_cast<bool>(refused->kill_tx);
            });
        // The threads spin until this moment, which makes the inserts overlap far more than their
        // staggered starts would.
        go = true;
        for (auto& t : openers) t.join();
        ASSERT_EQ(std::count(won.begin(), won.end(), true), 1) << "round " << round;
        const auto winner = static_cast<std::size_t>(std::find(won.begin(), won.end(), true) - won.begin());
        // If won[2] is the one set, the store must hold instance 3.
        EXPECT_EQ(instance_under(*store, "s"), winner + 1);
        for (std::size_t i = 0; i < fakes.size(); ++i)
            EXPECT_EQ(given_back[i], !won[i]) << "a refused opener must get its own record back";
    }

    // A session that is already there stays, and hears nothing.
    auto store = session::new_session_store();
    auto first = fake_session(1);
    auto kill = first.record.kill_tx.subscribe();
    store->insert("s", std::move(first.record));
    auto later = fake_session(2);
    auto refused = store->insert_if_absent("s", std::move(later.record));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(instance_under(*store, "s"), 1u);
    EXPECT_EQ(kill.try_changed(), rt::WatchStatus::Unchanged);
    // The refused record is still whole: the same object can be registered under another ID.
    EXPECT_FALSE(store->insert_if_absent("t", std::move(*refused)).has_value());
    EXPECT_EQ(store->size(), 2u);
}

TEST(Sweep, EndsPassedGrantsAndIdleSessions) {
    const auto now = rt::Clock::now();
    // The sweep takes both times as arguments, so a fixed number serves for the deadlines while
    // idle time is measured from the clock value above.
    const std::int64_t now_ms = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::optional<std::int64_t> deadline;
        std::chrono::milliseconds idle;
        std::optional<std::string_view> reason;
    };
    // A deadline equal to the current millisecond counts as passed. Idle time behaves as whole
    // seconds that must exceed the limit of 900: 900.9 counts as 900 and stays, 901 ends the
    // session. When both apply, the grant reason wins.
    const Case cases[] = {
        {"deadline is this millisecond", now_ms, 0ms, session::kGrantEnded},
        {"deadline passed and idle: the grant reason only", now_ms - 1, 2000s, session::kGrantEnded},
        {"deadline ahead", now_ms + 1, 0ms, std::nullopt},
        {"idle 900.9 s", std::nullopt, 900900ms, std::nullopt},
        {"idle 901 s", std::nullopt, 901s, session::kIdleTimeout},
        {"idle 901 s with a deadline ahead", now_ms + 60000, 901s, session::kIdleTimeout},
        {"seen in the future", std::nullopt, -5s, std::nullopt},
    };
    for (const auto& c : cases) {
        auto store = session::new_session_store();
        auto fake = fake_session(1, c.deadline);
        // The idle time of -5 s puts this point in the future, which must read as recently seen
        // and not as a huge idle time.
        fake.record.last_seen->at = now - c.idle;
        auto kill = fake.record.kill_tx.subscribe();
        store->insert("s", std::move(fake.record));
        auto ended = store->sweep(900, now, now_ms);
        if (c.reason) {
            ASSERT_EQ(ended.size(), 1u) << c.name;
            EXPECT_EQ(ended[0].second, *c.reason) << c.name;
            EXPECT_EQ(store->size(), 0u) << c.name;
            EXPECT_EQ(kill.try_changed(), rt::WatchStatus::Changed) << c.name;
            EXPECT_EQ(kill.borrow(), KillSignal(std::string(*c.reason))) << c.name;
        } else {
            EXPECT_TRUE(ended.empty()) << c.name;
            EXPECT_EQ(store->size(), 1u) << c.name;
        }
    }
    // The loop compares against the constants themselves and would pass whatever they say, so
    // these sizes catch a change in their length.
    EXPECT_EQ(session::kGrantEnded.size(), 59u);
    EXPECT_EQ(session::kIdleTimeout.size(), 59u);
}

// ---------------------------------------------------------------------------------------------------------
// Supervisor

struct SupervisorRig {
    // The supervisor gets this same store, so the test can see what it removes.
    session::SessionStore store = session::new_session_store();
    rt::Receiver<std::string> output;  // everything the supervisor writes (notices)
    // Input that the supervisor forwards comes out here, as it would at the shell.
    rt::Receiver<Input> shell_input;
    rt::OneshotSender<CloseReason> close_reason;
    rt::WatchSender<KillSignal> kill;
    rt::Sender<Input> input;  // the session's input, as a socket would send it
    rt::Sender<TermSize> resize;
};

SupervisorRig start_supervisor(std::uint64_t instance, std::uint16_t target_port) {
    SupervisorRig rig;
    auto [otx, orx] = rt::channel<std::string>();
    auto [itx, irx] = rt::channel<Input>();
    auto [rtx, rrx] = rt::channel<TermSize>();
    auto [shell_in_tx, shell_in_rx] = rt::channel<Input>();
    auto [shell_rs_tx, shell_rs_rx] = rt::channel<TermSize>();
    // The trailing underscore keeps this sender apart from the context named ctx below.
    auto [ctx_, crx] = rt::oneshot<CloseReason>();
    auto [ktx, krx] = rt::watch<KillSignal>(std::nullopt);
    // The output sender moves in with the context and the rig keeps no copy. The channel therefore
    // closes when the supervisor's side lets go of it, which is the sign notices_until_stopped
    // waits for.
    session::ReconnectCtx ctx{dial::Route::direct(),
                              "s",
                              {"127.0.0.1", target_port, "alice"},
                              credential_cache::CachedCredential::seal("pp", "secret"),
                              "pp",
                              std::nullopt,
                              std::move(otx)};
    session::SupervisorArgs args{
        std::move(ctx),
        rig.store,
        "s",
        instance,
        std::move(irx),
        std::move(rrx),
        session::ShellEnds{std::move(shell_in_tx), std::move(shell_rs_tx), std::move(crx)},
        std::move(krx),
        80,
        24};
    session::spawn_supervisor(std::move(args));
    // The supervisor may already be running here. These are the opposite ends of its channels, so
    // handing them to the rig afterwards does not disturb it.
    rig.output = std::move(orx);
    rig.shell_input = std::move(shell_in_rx);
    rig.close_reason = std::move(ctx_);
    rig.kill = std::move(ktx);
    rig.input = std::move(itx);
    rig.resize = std::move(rtx);
    return rig;
}

// Waits until every output sender of the supervisor is gone (it stopped); the notices it wrote, in order.
std::vector<std::string> notices_until_stopped(rt::Receiver<std::string>& output) {
    // The receive gives an empty result once the channel is closed and drained, which ends the
    // loop. The pointer stays valid because block_on returns only after the coroutine is done.
    return rt::block_on([](rt::Receiver<std::string>* out) -> rt::Task<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto n = co_await out->recv()) got.push_back(std::move(*n));
        co_return got;
    }(&output));
}

TEST(Supervisor, ForwardsInputAndAfterAnExitRemovesOnlyItsOwnSession) {
    struct Case {
        std::uint64_t in_store;
        bool removed;
    };
    // The supervisor is always instance 7. Finding 7 in the store it must remove the entry, while
    // 8 stands for a newer session under the same ID that has to stay.
    for (const Case c : {Case{7, true}, Case{8, false}}) {
        auto rig = start_supervisor(7, 1);
        auto other = fake_session(c.in_store);
        // The entry must be in place before the close reason is sent, since the exit is what sets
        // off the removal.
        rig.store->insert("s", std::move(other.record));
        auto reader = rt::ByteBudget::make(1024);
        rig.input.send(Input{"ls\r", reader->charge(3), {}});
        auto got = rt::block_on(rig.shell_input.recv());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, "ls\r");
        EXPECT_EQ(reader->used(), 3u) << "the charge reaches the shell's queue with the bytes";
        // Destroying the item is what gives the three bytes back to the reader's budget.
        got.reset();
        EXPECT_EQ(reader->used(), 0u);
        rig.close_reason.send(CloseReason::Exited);
        // Besides collecting notices, this waits for the supervisor to stop, so the store is not
        // looked at while the removal may still be pending.
        EXPECT_TRUE(notices_until_stopped(rig.output).empty()) << "an exit writes no notice";
        EXPECT_EQ(rig.store->contains("s"), !c.removed)
            << (c.removed ? "its own session stays" : "a newer session under the same ID was removed");
    }
}

// A TCP listener that counts connections and holds them open without saying anything.
struct SilentServer {
    // Declared first and so destroyed last, because the acceptor and the sockets below depend on
    // it.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which port() then reports.
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    // Keeping the sockets here keeps the connections open. After the start only the server's
    // thread touches them.
    std::vector<boost::asio::ip::tcp::socket> accepted;
    std::atomic<int> count{0};
    std::thread thread;

    SilentServer() {
        // The first accept is queued before the thread starts, because run() returns at once when
        // there is no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~SilentServer() {
        // A pending accept would keep run() going for good, so the stop must precede the join, and
        // the join must precede the destruction of the members.
        io.stop();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            // Stored before the count goes up, so a count of 1 means that the first socket is
            // there.
            accepted.push_back(std::move(s));
            ++count;
            accept();
        });
    }
    // true once the peer of the first accepted connection has closed it.
    bool first_closed_by_peer(std::chrono::milliseconds within) {
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            // The look runs on the server's thread, possibly after this round has ended: the flag is shared
            // and atomic, never a local of this frame.
            auto closed = std::make_shared<std::atomic<bool>>(false);
            boost::asio::post(io, [this, closed] {
                char b;
                boost::system::error_code ec;
                // Without this, reading from an open but quiet connection would block the server's
                // thread. Now it returns an error that does not count as closed.
                accepted.front().non_blocking(true);
                // Needs at least one accepted connection. Bytes the peer sent earlier are consumed
                // one per round of 50 ms, so a close shows up only after them.
                auto n = accepted.front().read_some(boost::asio::buffer(&b, 1), ec);
                closed->store((ec == boost::asio::error::eof) || (!ec && n == 0));
            });
            std::this_thread::sleep_for(50ms);
            if (closed->load()) return true;
        }
        return false;
    }
};

TEST(Supervisor, AKillDuringTheReconnectWaitStopsItBeforeAnyAttempt) {
    SilentServer target;
    auto rig = start_supervisor(1, target.port());
    rig.close_reason = {};               // dropped without a value: counts as lost
    std::this_thread::sleep_for(300ms);  // inside the one-second wait before attempt 1
    rig.kill.send(KillSignal("terminated by a vault admin"));
    auto notices = notices_until_stopped(rig.output);
    // The single notice announces the reconnect; the kill itself adds none on this channel.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], session::notice_line("relay: lost the connection to the target, reconnecting"));
    // Together with the 300 ms before the kill this passes the one-second mark at which attempt 1
    // would have started.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(target.count, 0) << "an ended session must not connect again";
}

TEST(Supervisor, AKillDuringAnAttemptAbandonsIt) {
    SilentServer target;  // accepts, never speaks: the handshake would wait for its 30-second limit
    auto rig = start_supervisor(1, target.port());
    rig.close_reason.send(CloseReason::Lost);
    // Polls for up to 5 seconds, which covers the one-second wait before attempt 1.
    for (int i = 0; i < 100 && target.count == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(target.count, 1) << "attempt 1 should have connected";
    const auto killed_at = std::chrono::steady_clock::now();
    rig.kill.send(KillSignal("this share link has been revoked"));
    notices_until_stopped(rig.output);
    // The bound lies well under the handshake's 30 seconds, so a supervisor that sat the attempt
    // out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 5s) << "the attempt was waited for";
    EXPECT_TRUE(target.first_closed_by_peer(3000ms)) << "the abandoned connection was left open";
}

// ---------------------------------------------------------------------------------------------------------
// Opening against a real OpenSSH server

class OpenSession : public test_sshd::RealServer {};

// The loser of two openers of one ID finishes opening after the winner registered: its shell is closed
// (the server sees the login and then the disconnect) and the winner's session stays, untouched.
TEST_F(OpenSession, ASessionRegisteredMeanwhileKeepsItsIdAndTheLatecomersShellIsClosed) {
    auto store = session::new_session_store();
    // The top of the range keeps the winner's number apart from the one the latecomer's session
    // gets, so instance_under can tell which of them holds the ID.
    constexpr std::uint64_t kWinner = std::numeric_limits<std::uint64_t>::max();
    auto winner = fake_session(kWinner);
    auto kill = winner.record.kill_tx.subscribe();
    store->insert("s", std::move(winner.record));

    session::OpenRequest req;
    req.session_id = "s";
    req.owner = "latecomer";
    req.target = target();
    req.password = password;
    req.passphrase = "pp";
    req.cols = 80;
    req.rows = 24;
    auto opened = rt::block_on(session::open_session(store, std::move(req)));
    // Losing the ID is not an error for the caller: the open succeeds although its own session is
    // not the one registered.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(instance_under(*store, "s"), kWinner) << "the session registered first was replaced";
    EXPECT_EQ(kill.try_changed(), rt::WatchStatus::Unchanged) << "the session registered first was ended";

    const std::string login = "Accepted password for " + user;
    const std::string gone = "Disconnected from user " + user;
    std::string log;
    // The server writes its log in its own time, so this polls for up to 10 seconds and stops at
    // the disconnect line.
    for (int i = 0; i < 200; ++i) {
        log = sshd_log();
        if (log.find(gone) != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    // Shows that the latecomer really logged in, so the disconnect below is the closing of a
    // working shell and not a failed open.
    EXPECT_NE(log.find(login), std::string::npos) << log;
    EXPECT_NE(log.find(gone), std::string::npos) << "the latecomer's shell was left open:\n" << log;
    // Checked again after the disconnect, because the end of the latecomer's shell is when a
    // removal by ID alone would hit the winner.
    EXPECT_EQ(instance_under(*store, "s"), kWinner) << "the latecomer's supervisor removed the winner";
}

}  // namespace
