#pragma once

// The event loop behind Runtime. Private to the runtime module: io.cc prepares SQEs
// through it.

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/cancel.h"
#include "zendrova_io/runtime/detail/reactor.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/runtime/sys_error.h"
#include "zendrova_io/runtime/time.h"

#include <liburing.h>

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zendrova_io::detail {

inline constexpr unsigned kRingEntries = 4096;

// What an operation waits for, which decides whose room on the completion queue it takes.
enum class OpKind : unsigned char {
    // Ends on its own soon: file and directory calls, closes, shutdowns, no-ops.
    kEndsSoon,
    // Waits for another party for as long as that one likes: a socket's receive and send
    // (a client that sends nothing, or takes nothing), an accept, a connect, a read of a
    // pipe or an event counter another task writes.
    kWaits,
};

// The completion queue's size: the most the kernel allows (twice its largest submission
// queue). The loop never has more completions owed than this (the kernel would otherwise
// keep the excess in memory of its own, and drop completions when that memory runs out:
// operations whose waiters never resume), so it bounds what is in flight at once on one
// runtime; what comes beyond waits in the loop for room (see Reactor::begin). Its
// entries take 1 MiB of the kernel's memory per runtime.
inline constexpr unsigned kCompletionEntries = 16 * kRingEntries;
// The queue is split three ways, so that no kind of operation can take the room another
// needs:
// - kEndsSoonEntries (8,192) for operations that end soon (OpKind::kEndsSoon): disk I/O
//   never waits behind clients, however many connections sit idle. Beyond it they wait
//   in the loop in order, for room that comes back as soon as the disks answer.
// - kWaitingEntries (49,152) for operations that wait for a client or a peer
//   (OpKind::kWaits), sized for everything that may wait at once on one runtime: every
//   server connection of the process (at most 16,384, http::ServerOptions::max_connections,
//   all of them possibly on one runtime) with a receive and a send in flight (an answer
//   going out while its client is watched), and half as much again for connections to
//   peers and accepts. A receive of a client that does send thus starts at once beside
//   any number of idle ones the node admits. Should more ever wait, the surplus waits in
//   the loop in order behind them, holding up only other waits, never what ends soon.
// - The rest (8,192) for the loop's own requests: cancel requests, detached closes, the
//   blocking worker's wake-up. They all end soon, so a cancel finds room, or finds it once
//   earlier ones end, even while every operation in flight waits for a client (an idle
//   connection's read), and so ends it.
inline constexpr unsigned kEndsSoonEntries = kCompletionEntries / 8;
inline constexpr unsigned kWaitingEntries = kCompletionEntries * 3 / 4;
static_assert(kEndsSoonEntries + kWaitingEntries < kCompletionEntries);

// The set-up flags every ring is built with: one submitting thread, and completions
// delivered when the loop enters the kernel. Their refusal (EINVAL) means a kernel older
// than the runtime supports.
inline constexpr unsigned kRingSetupFlags =
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;

// What the runtime relies on beyond the set-up flags: the extended wait argument (a wait
// with a time limit that takes no submission entry of its own) and every operation it
// submits. Returns the name of the first thing `features` (io_uring_params::features) or
// `probe` lacks, or an empty string when the kernel offers everything. Pure.
std::string missing_ring_feature(unsigned features, const io_uring_probe& probe);
inline constexpr int kEventInterval = 32;

// How long the ring must work without trouble before its next failure for want of
// resources is a new episode, warned about again: one warning per episode, however many
// times the ring fails during it.
inline constexpr Duration kRingTroubleQuiet = std::chrono::minutes(1);

// The size of a ring's table of direct descriptors (registered sparse on first use). Each
// slot holds a file only from the open to the close of one linked read, so this bounds the
// reads of that kind in flight on one runtime; more wait for nothing, they take the plain
// path. Well below the usual descriptor limit of 1024, which the kernel applies to the
// table's size too.
inline constexpr unsigned kDirectSlots = 512;

// One io_uring operation: in flight, or waiting in the loop for room on the completion
// queue. Its address is the SQE's user_data, so it must stay where it is until the
// completion is reaped; the reactor reaps every completion before any frame is destroyed.
struct OpQueue;

class UringOp : public CancelRegistration {
public:
    UringOp() = default;
    ~UringOp() override;

    // Called by the reactor when the completion arrives.
    virtual void complete(int32_t res, uint32_t cqe_flags);
    // Fills the operation's SQE (all but user_data), once it has room: when it starts, or
    // when it leaves the loop's queue. Only operations that may wait (Reactor::begin) have
    // one.
    virtual void prepare(io_uring_sqe*) {}
    void on_cancel() override;
    // Cut short only when the kernel answers that the cancel stopped it; an operation
    // that finished first keeps its result.
    bool reports_cut_short() const override { return true; }

    bool in_flight = false;
    bool cancel_requested = false;
    OpKind kind = OpKind::kEndsSoon;
    int32_t res = 0;
    std::coroutine_handle<> waiter;

private:
    friend class Reactor;
    friend struct OpQueue;
    // Where it waits in the loop, if it does: for room to start (kStart), or, in flight,
    // for room for its cancel request (kCancel). The links are the queue's.
    enum class Queued : unsigned char { kNo, kStart, kCancel };
    Queued queued_ = Queued::kNo;
    UringOp* queue_prev_ = nullptr;
    UringOp* queue_next_ = nullptr;
};

// A first-in first-out list of operations linked through their own queue links.
struct OpQueue {
    UringOp* head = nullptr;
    UringOp* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push_back(UringOp& op);
    void remove(UringOp& op);
    UringOp* pop_front();
};

class Reactor {
public:
    Reactor() = default;
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;
    ~Reactor();

    // Sets up the ring and checks that the kernel offers everything the runtime relies
    // on (see missing_ring_feature); refuses to start otherwise.
    Result<void, RuntimeError> init();

    // A free submission entry, submitting queued ones first when the ring is full.
    io_uring_sqe* get_sqe();
    // Starts `op` (prepare, user_data, counters) when the room of its kind has a place for
    // it and no operation of its kind waits before it; otherwise queues it, to start in
    // order as room comes back. True when it started.
    bool begin(UringOp& op);
    // Whether `n` operations of `kind` can start now beside what is in flight, none of
    // their kind waiting before them (for those that cannot wait in the queue: a linked
    // chain).
    bool has_room(unsigned n, OpKind kind) const;
    // Prepares `op` for flight: user_data, counters. The caller fills the SQE.
    // REQUIRES: room for it (has_room of its kind).
    io_uring_sqe* start_op(UringOp& op);
    // Asks the kernel to cancel `op` (its completion then arrives with -ECANCELED); one
    // waiting in the queue leaves it and completes with -ECANCELED at once.
    void cancel_op(UringOp& op);
    // Queues a close of `fd` whose completion nobody waits for; closes it at once when the
    // completion queue has no room for it (which keeps the order with what is queued later).
    void close_untracked(int fd);
    // Makes sure `n` submission entries can be taken one after the other without a
    // submission in between, as a linked chain needs (the kernel ends a chain with the
    // submission it came in). REQUIRES: n <= kRingEntries.
    void reserve_sqes(unsigned n);

    // A free slot of the ring's table of direct descriptors, registering the table on
    // first use; -1 when the ring has none (the kernel refused the table, or an operation
    // on it, see refuse_direct_files) or every slot is taken. The slot is the caller's
    // until it hands it back with give_direct_slot, which it does only once the slot holds
    // no file.
    int take_direct_slot();
    void give_direct_slot(unsigned slot);
    // The kernel refused an operation on direct descriptors (EINVAL, EOPNOTSUPP): the ring
    // gives out no more slots, and their users take the plain path.
    void refuse_direct_files() { direct_state_ = DirectState::kRefused; }
    // For tests: whether the table is registered and in use, and the slots taken and not
    // handed back.
    bool direct_files_ready() const { return direct_state_ == DirectState::kReady; }
    std::size_t direct_slots_in_use() const { return slots_taken_; }

    void schedule(std::coroutine_handle<> h) { ready_.push_back(h); }
    void arm(TimerNode& t, MonoTime deadline);
    void disarm(TimerNode& t);
    void submit_blocking(BlockingJob& job);
    void add_root(RootPromise& p);
    void root_done(std::coroutine_handle<RootPromise> h);

    void run_until(const bool& done);

    // Tests only: replaces io_uring_submit for the submissions that only flush the ring
    // (not the waiting one), e.g. to make the kernel push back with EBUSY.
    int (*submit_override)(io_uring*) = nullptr;
    // Tests only: replaces the loop's wait (io_uring_submit_and_wait_timeout), e.g. to
    // make it fail as the kernel does when it runs out of memory.
    int (*wait_override)(io_uring*, io_uring_cqe**, unsigned, __kernel_timespec*) = nullptr;
    // For tests: the completions owed by the kernel (operations and the loop's own requests
    // in flight), and the most there were at once.
    std::size_t completions_owed() const { return ops_in_flight_ + internal_in_flight_; }
    std::size_t most_completions_owed() const { return most_owed_; }
    // For tests: the operations waiting for room to start, and those of `kind` in flight.
    std::size_t ops_waiting() const { return ops_waiting_; }
    std::size_t ops_in_flight(OpKind kind) const { return kind_in_flight_[index(kind)]; }
    // Tests only: how long the ring must work without trouble before its next trouble is
    // a new episode, warned about again (see ride_out).
    Duration ring_trouble_quiet = kRingTroubleQuiet;

private:
    enum class DirectState { kUnregistered, kReady, kRefused };

    int submit();
    // Submits what is queued to free submission entries; when the kernel pushes back,
    // takes completions off the ring first.
    void make_sq_room();
    // The ring refused to take entries or to wait (`rc`): an error that passes (the kernel
    // short of memory, completions it could not keep) is waited out: what is on the ring
    // is reaped, and when that gave nothing back the thread pauses a moment; the first
    // failure of an episode is warned about (see kRingTroubleQuiet). Any other error is a
    // broken invariant (`what`).
    void ride_out(int rc, const char* what);
    // Starts what waits for room, as far as there is room: cancel requests first (they
    // end operations), then the blocking worker's wake-up read, then operations of each
    // kind in their order, within the room of their kind.
    void start_waiting();
    void note_owed();
    void reap(bool deliver);
    void fire_timers(MonoTime now);
    void heap_up(std::size_t i);
    void heap_down(std::size_t i);
    void heap_swap(std::size_t a, std::size_t b);
    void arm_eventfd_read();
    void worker_main();
    void teardown();

    io_uring ring_{};
    bool ring_ready_ = false;
    bool tearing_down_ = false;
    bool running_ = false;
    bool reaping_ = false;  // reap is not re-entrant: it walks the ring from a saved head
    std::deque<std::coroutine_handle<>> ready_;
    std::vector<TimerNode*> timers_;  // binary min-heap on deadline
    static constexpr std::size_t index(OpKind kind) { return static_cast<std::size_t>(kind); }
    static constexpr std::size_t kRoomOf[] = {kEndsSoonEntries, kWaitingEntries};

    std::size_t ops_in_flight_ = 0;           // user operations (frames wait on them)
    std::size_t kind_in_flight_[2] = {0, 0};  // of them, each kind's
    std::size_t internal_in_flight_ = 0;
    std::size_t most_owed_ = 0;
    OpQueue start_queue_[2];  // operations waiting for room to start, by kind
    OpQueue cancel_queue_;    // operations in flight whose cancel waits for room
    std::size_t ops_waiting_ = 0;
    // When the ring last failed for want of resources (ride_out); none yet at first.
    std::optional<MonoTime> last_ring_trouble_;
    RootPromise* roots_ = nullptr;

    // The blocking worker and its hand-over queues; `mu_` guards the queues and `stop_`.
    std::thread worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<BlockingJob*> jobs_;
    std::vector<BlockingJob*> done_jobs_;
    bool stop_ = false;
    std::size_t blocking_pending_ = 0;  // loop thread only
    int event_fd_ = -1;
    uint64_t event_buf_ = 0;
    bool event_read_armed_ = false;
    DirectState direct_state_ = DirectState::kUnregistered;
    std::vector<unsigned> free_slots_;  // of the direct descriptor table, once registered
    std::size_t slots_taken_ = 0;
};

}  // namespace zendrova_io::detail
