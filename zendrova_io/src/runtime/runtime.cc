#include "zendrova_io/runtime/runtime.h"

#include "runtime/reactor.h"
#include "zendrova_io/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <sched.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zendrova_io {

namespace detail {
namespace {

// user_data values that are not operation addresses (those are at least 8-aligned).
constexpr uint64_t kIgnoreTag = 1;   // cancel requests, detached closes: nobody waits for them
constexpr uint64_t kEventfdTag = 2;  // the read of the blocking worker's eventfd

thread_local Reactor* t_reactor = nullptr;

}  // namespace

Reactor* current_reactor() noexcept { return t_reactor; }

Reactor& reactor() {
    ZV_ASSERT(t_reactor != nullptr, "no runtime on this thread");
    return *t_reactor;
}

void schedule(std::coroutine_handle<> h) { reactor().schedule(h); }

void TimerNode::arm(MonoTime deadline) { reactor().arm(*this, deadline); }

void TimerNode::disarm() {
    if (reactor_ != nullptr) reactor_->disarm(*this);
}

void submit_blocking(BlockingJob& job) { reactor().submit_blocking(job); }

void start_root(RootTask root) {
    Reactor& r = reactor();
    r.add_root(root.h.promise());
    r.schedule(root.h);
}

void RootPromise::Final::await_suspend(std::coroutine_handle<RootPromise> h) noexcept {
    h.promise().reactor->root_done(h);
}

std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

RootTask detached_root(Task<void> task) {
    try {
        co_await task;
    } catch (...) {
        std::string what = describe_exception(std::current_exception());
        ZV_LOG_ERROR("zendrova_io::runtime", "spawned task ended with an exception",
                     {{"error", what}});
    }
}

// ---- UringOp

UringOp::~UringOp() {
    ZV_ASSERT(!in_flight, "an io operation is destroyed while its SQE is in flight");
    ZV_ASSERT(queued_ == Queued::kNo, "an io operation is destroyed while it waits to start");
}

void UringOp::complete(int32_t r, uint32_t) {
    res = r;
    CancelRegistration::unlink();
    if (cancel_requested && (r == -ECANCELED || r == -EINTR)) cut_short();
    if (waiter) reactor().schedule(waiter);
}

void UringOp::on_cancel() {
    if (!in_flight && queued_ == Queued::kNo) return;
    cancel_requested = true;
    reactor().cancel_op(*this);
}

void OpQueue::push_back(UringOp& op) {
    op.queue_prev_ = tail;
    op.queue_next_ = nullptr;
    if (tail != nullptr) {
        tail->queue_next_ = &op;
    } else {
        head = &op;
    }
    tail = &op;
}

void OpQueue::remove(UringOp& op) {
    if (op.queue_prev_ != nullptr) {
        op.queue_prev_->queue_next_ = op.queue_next_;
    } else {
        head = op.queue_next_;
    }
    if (op.queue_next_ != nullptr) {
        op.queue_next_->queue_prev_ = op.queue_prev_;
    } else {
        tail = op.queue_prev_;
    }
    op.queue_prev_ = op.queue_next_ = nullptr;
}

UringOp* OpQueue::pop_front() {
    UringOp* op = head;
    if (op != nullptr) remove(*op);
    return op;
}

// ---- Reactor

std::string missing_ring_feature(unsigned features, const io_uring_probe& probe) {
    if ((features & IORING_FEAT_EXT_ARG) == 0) return "the extended wait argument";
    static constexpr struct {
        int op;
        const char* name;
    } kOps[] = {
        {IORING_OP_NOP, "nop"},           {IORING_OP_READ, "read"},
        {IORING_OP_WRITE, "write"},       {IORING_OP_WRITEV, "writev"},
        {IORING_OP_FSYNC, "fsync"},       {IORING_OP_OPENAT, "openat"},
        {IORING_OP_OPENAT2, "openat2"},   {IORING_OP_CLOSE, "close"},
        {IORING_OP_STATX, "statx"},       {IORING_OP_RENAMEAT, "renameat"},
        {IORING_OP_UNLINKAT, "unlinkat"}, {IORING_OP_MKDIRAT, "mkdirat"},
        {IORING_OP_ACCEPT, "accept"},     {IORING_OP_CONNECT, "connect"},
        {IORING_OP_RECV, "recv"},         {IORING_OP_SEND, "send"},
        {IORING_OP_SHUTDOWN, "shutdown"}, {IORING_OP_ASYNC_CANCEL, "async cancel"},
        {IORING_OP_SENDMSG, "sendmsg"},   {IORING_OP_LINKAT, "linkat"},
    };
    for (const auto& o : kOps) {
        bool known = o.op <= probe.last_op && (probe.ops[o.op].flags & IO_URING_OP_SUPPORTED) != 0;
        if (!known) return std::string("the ") + o.name + " operation";
    }
    return {};
}

namespace {

// How often, and how far apart, the ring is asked for again when the kernel had no memory
// for it (see Reactor::init).
constexpr int kRingSetupAttempts = 50;
constexpr auto kRingSetupPause = std::chrono::milliseconds(2);

}  // namespace

Result<void, RuntimeError> Reactor::init() {
    io_uring_params p{};
    int rc = 0;
    // The kernel may refuse a ring's memory for a moment (ENOMEM) while the machine has
    // plenty, the more often the larger the ring: asked again a moment later, it gives it.
    for (int attempt = 1;; ++attempt) {
        p = io_uring_params{};
        p.flags = kRingSetupFlags | IORING_SETUP_CQSIZE;
        p.cq_entries = kCompletionEntries;
        rc = io_uring_queue_init_params(kRingEntries, &ring_, &p);
        if (rc != -ENOMEM || attempt == kRingSetupAttempts) break;
        const timespec pause{0, std::chrono::nanoseconds(kRingSetupPause).count()};
        ::nanosleep(&pause, nullptr);  // an early end (a signal) only shortens the pause
    }
    if (rc == -EINVAL) {
        // No fallback: without these flags the teardown's cancel-all can be refused.
        return unexpected(RuntimeError{
            "building the io_uring event loop: the kernel refuses the single-issuer and "
            "cooperative task-running set-up (Linux 6.0 or later is needed)",
            SysError::from_result(rc)});
    }
    if (rc < 0) {
        return unexpected(
            RuntimeError{"building the io_uring event loop", SysError::from_result(rc)});
    }
    ring_ready_ = true;
    // The kernel rounds the size up to a power of two, which it is.
    ZV_ASSERT(p.cq_entries >= kCompletionEntries, "the completion queue is smaller than asked");
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    if (probe == nullptr) {
        return unexpected(RuntimeError{
            "building the io_uring event loop: the kernel cannot describe its io_uring "
            "operations (Linux 6.0 or later is needed)",
            SysError{EOPNOTSUPP}});
    }
    std::string missing = missing_ring_feature(p.features, *probe);
    io_uring_free_probe(probe);
    if (!missing.empty()) {
        return unexpected(
            RuntimeError{"building the io_uring event loop: the kernel's io_uring "
                         "lacks " +
                             missing + " (Linux 6.0 or later is needed)",
                         SysError{EOPNOTSUPP}});
    }
    return {};
}

Reactor::~Reactor() {
    teardown();
    if (t_reactor == this) t_reactor = nullptr;
}

int Reactor::submit() {
    return submit_override != nullptr ? submit_override(&ring_) : io_uring_submit(&ring_);
}

io_uring_sqe* Reactor::get_sqe() {
    // Reaping only queues waiters and takes nothing from the submission ring; were it to
    // need an entry, the nested reap below would walk completions twice.
    ZV_ASSERT(!reaping_, "a submission entry is taken while completions are reaped");
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
        make_sq_room();
        sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
}

void Reactor::make_sq_room() {
    int rc = submit();
    if (rc < 0 && rc != -EINTR) {
        // The kernel pushes back while completions pile up, or it is short of memory: take
        // completions off the ring (their waiters are only queued, nothing runs here) and
        // try again.
        ride_out(rc, "io_uring submit failed");
    }
}

namespace {

// What the ring may answer while the kernel is short of something for a moment: room for
// completions (EBUSY), memory for requests (EAGAIN, ENOMEM), descriptors, or completions
// it could not keep (EBADR; the loop never owes more than the completion queue holds, so
// only a kernel that drops them regardless says so).
bool passing_ring_error(int rc) {
    switch (-rc) {
        case EBUSY:
        case EAGAIN:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case EBADR:
            return true;
        default:
            return false;
    }
}

// How long the loop pauses when the ring failed and nothing came back from it.
constexpr auto kRingBackOff = std::chrono::milliseconds(1);

}  // namespace

void Reactor::ride_out(int rc, const char* what) {
    ZV_ASSERT(passing_ring_error(rc), what);
    // One warning per episode: the first failure after the ring worked for a while.
    const MonoTime now = std::chrono::steady_clock::now();
    if (!last_ring_trouble_ || now - *last_ring_trouble_ >= ring_trouble_quiet) {
        const char* about = rc == -EBADR ? "the kernel dropped io completions"
                                         : "the io ring is short of resources, waiting";
        ZV_LOG_WARN("zendrova_io::runtime", about, {{"error", SysError{-rc}.message()}});
    }
    last_ring_trouble_ = now;
    const std::size_t owed = ops_in_flight_ + internal_in_flight_;
    reap(!tearing_down_);
    if (ops_in_flight_ + internal_in_flight_ == owed) {
        const timespec pause{0, std::chrono::nanoseconds(kRingBackOff).count()};
        ::nanosleep(&pause, nullptr);  // an early end (a signal) only shortens the pause
    }
}

void Reactor::reserve_sqes(unsigned n) {
    ZV_ASSERT(!reaping_, "a submission entry is taken while completions are reaped");
    while (io_uring_sq_space_left(&ring_) < n) make_sq_room();
}

int Reactor::take_direct_slot() {
    if (direct_state_ == DirectState::kUnregistered) {
        // Sparse: the slots hold nothing until an open fills one.
        if (io_uring_register_files_sparse(&ring_, kDirectSlots) == 0) {
            free_slots_.reserve(kDirectSlots);
            for (unsigned i = kDirectSlots; i > 0; --i) free_slots_.push_back(i - 1);
            direct_state_ = DirectState::kReady;
        } else {
            direct_state_ = DirectState::kRefused;
        }
    }
    if (direct_state_ != DirectState::kReady || free_slots_.empty()) return -1;
    const unsigned slot = free_slots_.back();
    free_slots_.pop_back();
    ++slots_taken_;
    return static_cast<int>(slot);
}

void Reactor::give_direct_slot(unsigned slot) {
    // A ring refused after its table was registered still takes its slots back.
    ZV_ASSERT(slot < kDirectSlots && slots_taken_ > 0,
              "a direct descriptor slot handed back twice");
    --slots_taken_;
    free_slots_.push_back(slot);
}

namespace {

// One completion of the queue is kept for teardown's cancel of everything.
constexpr std::size_t kOwedAtMost = kCompletionEntries - 1;

}  // namespace

bool Reactor::has_room(unsigned n, OpKind kind) const {
    const std::size_t k = index(kind);
    return start_queue_[k].empty() && kind_in_flight_[k] + n <= kRoomOf[k] &&
           ops_in_flight_ + internal_in_flight_ + n <= kOwedAtMost;
}

void Reactor::note_owed() {
    most_owed_ = std::max(most_owed_, ops_in_flight_ + internal_in_flight_);
}

io_uring_sqe* Reactor::start_op(UringOp& op) {
    io_uring_sqe* sqe = get_sqe();
    op.in_flight = true;
    ++ops_in_flight_;
    ++kind_in_flight_[index(op.kind)];
    note_owed();
    return sqe;
}

bool Reactor::begin(UringOp& op) {
    if (!has_room(1, op.kind)) {
        op.queued_ = UringOp::Queued::kStart;
        start_queue_[index(op.kind)].push_back(op);
        ++ops_waiting_;
        return false;
    }
    io_uring_sqe* sqe = start_op(op);
    op.prepare(sqe);
    io_uring_sqe_set_data(sqe, &op);
    return true;
}

void Reactor::cancel_op(UringOp& op) {
    if (op.queued_ == UringOp::Queued::kStart) {
        // It never reached the kernel: it ends here, refused.
        start_queue_[index(op.kind)].remove(op);
        op.queued_ = UringOp::Queued::kNo;
        --ops_waiting_;
        op.complete(-ECANCELED, 0);
        return;
    }
    if (op.queued_ == UringOp::Queued::kCancel) return;
    if (ops_in_flight_ + internal_in_flight_ >= kOwedAtMost) {
        // Sent once a completion is reaped; dropped should the operation end first.
        op.queued_ = UringOp::Queued::kCancel;
        cancel_queue_.push_back(op);
        return;
    }
    io_uring_sqe* sqe = get_sqe();
    io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(&op), 0);
    io_uring_sqe_set_data64(sqe, kIgnoreTag);
    ++internal_in_flight_;
    note_owed();
}

void Reactor::close_untracked(int fd) {
    if (ops_in_flight_ + internal_in_flight_ >= kOwedAtMost) {
        // No room to owe its completion: closed now, before anything queued after it.
        ::close(fd);
        return;
    }
    io_uring_sqe* sqe = get_sqe();
    io_uring_prep_close(sqe, fd);
    io_uring_sqe_set_data64(sqe, kIgnoreTag);
    // Counted like a cancel request: teardown submits and reaps it before the ring goes.
    ++internal_in_flight_;
    note_owed();
}

void Reactor::start_waiting() {
    // Each step takes the queue's front afresh: taking an entry may reap, which ends
    // operations (and drops their cancels from the queue).
    while (!cancel_queue_.empty() && ops_in_flight_ + internal_in_flight_ < kOwedAtMost) {
        UringOp* op = cancel_queue_.pop_front();
        op->queued_ = UringOp::Queued::kNo;
        cancel_op(*op);
    }
    if (blocking_pending_ > 0 && !event_read_armed_ &&
        ops_in_flight_ + internal_in_flight_ < kOwedAtMost) {
        arm_eventfd_read();
    }
    // Each kind in its own order, within its own room.
    for (const std::size_t k : {index(OpKind::kEndsSoon), index(OpKind::kWaits)}) {
        while (!start_queue_[k].empty() && kind_in_flight_[k] < kRoomOf[k] &&
               ops_in_flight_ + internal_in_flight_ < kOwedAtMost) {
            UringOp* op = start_queue_[k].pop_front();
            op->queued_ = UringOp::Queued::kNo;
            --ops_waiting_;
            io_uring_sqe* sqe = start_op(*op);
            op->prepare(sqe);
            io_uring_sqe_set_data(sqe, op);
        }
    }
}

void Reactor::heap_swap(std::size_t a, std::size_t b) {
    std::swap(timers_[a], timers_[b]);
    timers_[a]->heap_index_ = a;
    timers_[b]->heap_index_ = b;
}

void Reactor::heap_up(std::size_t i) {
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (timers_[parent]->deadline_ <= timers_[i]->deadline_) break;
        heap_swap(i, parent);
        i = parent;
    }
}

void Reactor::heap_down(std::size_t i) {
    for (;;) {
        std::size_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < timers_.size() && timers_[l]->deadline_ < timers_[m]->deadline_) m = l;
        if (r < timers_.size() && timers_[r]->deadline_ < timers_[m]->deadline_) m = r;
        if (m == i) return;
        heap_swap(i, m);
        i = m;
    }
}

void Reactor::arm(TimerNode& t, MonoTime deadline) {
    if (tearing_down_) return;
    if (t.reactor_ != nullptr) disarm(t);
    t.reactor_ = this;
    t.deadline_ = deadline;
    t.heap_index_ = timers_.size();
    timers_.push_back(&t);
    heap_up(t.heap_index_);
}

void Reactor::disarm(TimerNode& t) {
    ZV_ASSERT(t.reactor_ == this, "timer armed on another runtime");
    std::size_t i = t.heap_index_;
    t.reactor_ = nullptr;
    std::size_t last = timers_.size() - 1;
    if (i != last) {
        heap_swap(i, last);
        timers_.pop_back();
        heap_down(i);
        heap_up(i);
    } else {
        timers_.pop_back();
    }
}

void Reactor::fire_timers(MonoTime now) {
    while (!timers_.empty() && timers_.front()->deadline_ <= now) {
        TimerNode* t = timers_.front();
        disarm(*t);
        t->fire();
    }
}

void Reactor::add_root(RootPromise& p) {
    p.reactor = this;
    p.prev = nullptr;
    p.next = roots_;
    if (roots_ != nullptr) roots_->prev = &p;
    roots_ = &p;
}

void Reactor::root_done(std::coroutine_handle<RootPromise> h) {
    RootPromise& p = h.promise();
    if (p.prev != nullptr) {
        p.prev->next = p.next;
    } else {
        roots_ = p.next;
    }
    if (p.next != nullptr) p.next->prev = p.prev;
    h.destroy();
}

void Reactor::arm_eventfd_read() {
    io_uring_sqe* sqe = get_sqe();
    io_uring_prep_read(sqe, event_fd_, &event_buf_, sizeof(event_buf_), 0);
    io_uring_sqe_set_data64(sqe, kEventfdTag);
    ++internal_in_flight_;
    note_owed();
    event_read_armed_ = true;
}

void Reactor::submit_blocking(BlockingJob& job) {
    ZV_ASSERT(!tearing_down_, "blocking work submitted during teardown");
    if (!worker_.joinable()) {
        event_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (event_fd_ < 0) {
            // No descriptor for the worker's wake-up (the process has none left): the call
            // runs here, holding up the loop for its length, rather than ending the process;
            // the worker is started by a later call.
            job.run();
            schedule(job.waiter);
            return;
        }
        // Started from the loop thread, the worker inherits its CPU affinity.
        worker_ = std::thread([this] { worker_main(); });
    }
    // Without room, the loop arms it once room comes back (start_waiting).
    if (!event_read_armed_ && ops_in_flight_ + internal_in_flight_ < kOwedAtMost) {
        arm_eventfd_read();
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(&job);
    }
    ++blocking_pending_;
    cv_.notify_one();
}

void Reactor::worker_main() {
    for (;;) {
        BlockingJob* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            job = jobs_.front();
            jobs_.pop_front();
        }
        job->run();
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_jobs_.push_back(job);
        }
        uint64_t one = 1;
        ssize_t n = ::write(event_fd_, &one, sizeof(one));
        (void)n;  // an eventfd write only fails on counter overflow, which 2^64 rules out
    }
}

void Reactor::reap(bool deliver) {
    ZV_ASSERT(!reaping_, "completions are reaped re-entrantly");
    reaping_ = true;
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    bool rearm_eventfd = false;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        uint64_t tag = io_uring_cqe_get_data64(cqe);
        if (tag == kIgnoreTag) {
            --internal_in_flight_;
        } else if (tag == kEventfdTag) {
            --internal_in_flight_;
            event_read_armed_ = false;
            if (deliver) {
                std::vector<BlockingJob*> done;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    done.swap(done_jobs_);
                }
                for (BlockingJob* j : done) {
                    --blocking_pending_;
                    schedule(j->waiter);
                }
                rearm_eventfd = blocking_pending_ > 0;
            }
        } else {
            auto* op = reinterpret_cast<UringOp*>(tag);
            op->in_flight = false;
            --ops_in_flight_;
            --kind_in_flight_[index(op->kind)];
            if (op->queued_ == UringOp::Queued::kCancel) {
                // Ended before its cancel request found room: nothing left to cancel.
                cancel_queue_.remove(*op);
                op->queued_ = UringOp::Queued::kNo;
            }
            if (deliver) {
                op->complete(cqe->res, cqe->flags);
            }
        }
    }
    io_uring_cq_advance(&ring_, seen);
    reaping_ = false;
    // Taking a submission entry may have to reap again (a full ring the kernel refuses to
    // take): only now that every completion walked above is off the ring. Without room it
    // is armed by the loop once there is (start_waiting).
    if (rearm_eventfd && !event_read_armed_ && ops_in_flight_ + internal_in_flight_ < kOwedAtMost) {
        arm_eventfd_read();
    }
}

void Reactor::run_until(const bool& done) {
    ZV_ASSERT(!running_, "block_on called from inside a task");
    running_ = true;
    while (!done) {
        for (int polls = 0; polls < kEventInterval && !ready_.empty() && !done; ++polls) {
            std::coroutine_handle<> h = ready_.front();
            ready_.pop_front();
            h.resume();
        }
        if (done) break;
        start_waiting();

        if (!ready_.empty()) {
            // Tasks stay ready: look at the kernel without waiting.
            if (io_uring_sq_ready(&ring_) > 0) {
                submit();
            } else if (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_TASKRUN) {
                io_uring_get_events(&ring_);
            }
        } else {
            // Operations that wait for room wait for these too.
            ZV_ASSERT(ops_in_flight_ + internal_in_flight_ > 0 || !timers_.empty() ||
                          blocking_pending_ > 0,
                      "the event loop has nothing left to run: the root task can never end");
            __kernel_timespec ts{};
            __kernel_timespec* tsp = nullptr;
            if (!timers_.empty()) {
                auto wait = timers_.front()->deadline_ - std::chrono::steady_clock::now();
                auto ns = std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
                ts.tv_sec = ns / 1000000000;
                ts.tv_nsec = ns % 1000000000;
                tsp = &ts;
            }
            io_uring_cqe* cqe = nullptr;
            int rc = wait_override != nullptr
                         ? wait_override(&ring_, &cqe, 1, tsp)
                         : io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, tsp, nullptr);
            if (rc < 0 && rc != -ETIME && rc != -EINTR) ride_out(rc, "io_uring wait failed");
        }
        reap(true);
        if (!timers_.empty()) fire_timers(std::chrono::steady_clock::now());
    }
    running_ = false;
}

void Reactor::teardown() {
    if (!ring_ready_) return;
    tearing_down_ = true;
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        worker_.join();  // a call in progress finishes; queued ones never start
    }
    ready_.clear();
    for (TimerNode* t : timers_) t->reactor_ = nullptr;
    timers_.clear();
    // What waits for room never reached the kernel: it goes with its frame.
    for (OpQueue& queue : start_queue_) {
        while (UringOp* op = queue.pop_front()) op->queued_ = UringOp::Queued::kNo;
    }
    while (UringOp* op = cancel_queue_.pop_front()) op->queued_ = UringOp::Queued::kNo;
    ops_waiting_ = 0;

    // Cancel everything in the kernel and reap it before a single frame goes away.
    if (ops_in_flight_ + internal_in_flight_ > 0) {
        io_uring_sqe* sqe = get_sqe();
        io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
        io_uring_sqe_set_data64(sqe, kIgnoreTag);
        ++internal_in_flight_;
        while (ops_in_flight_ + internal_in_flight_ > 0) {
            io_uring_submit_and_wait(&ring_, 1);
            reap(false);
        }
    }

    // Destroying a root destroys the whole chain of frames it awaits.
    while (roots_ != nullptr) {
        RootPromise* p = roots_;
        roots_ = p->next;
        if (roots_ != nullptr) roots_->prev = nullptr;
        std::coroutine_handle<RootPromise>::from_promise(*p).destroy();
    }
    ready_.clear();
    ZV_ASSERT(ops_in_flight_ == 0, "an io operation was started during teardown");

    io_uring_queue_exit(&ring_);
    ring_ready_ = false;
    if (event_fd_ >= 0) ::close(event_fd_);
    event_fd_ = -1;
}

}  // namespace detail

// ---- Runtime

Runtime::Runtime(std::unique_ptr<detail::Reactor> r) : r_(std::move(r)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

void Runtime::run_until(const bool& done) {
    ZV_ASSERT(r_ != nullptr, "using a moved-from runtime");
    ZV_ASSERT(detail::t_reactor == r_.get(), "block_on off the runtime's thread");
    r_->run_until(done);
}

Result<Runtime, RuntimeError> create_runtime() {
    ZV_ASSERT(detail::t_reactor == nullptr, "this thread already has a runtime");
    auto r = std::make_unique<detail::Reactor>();
    ZV_TRY_VOID(r->init());
    detail::t_reactor = r.get();
    return Runtime(std::move(r));
}

bool in_runtime() noexcept { return detail::t_reactor != nullptr; }

void spawn(Task<void> task) { detail::start_root(detail::detached_root(std::move(task))); }

std::string SysError::message() const {
    char buf[256];
    // The GNU strerror_r returns the text, not necessarily in `buf`.
    return ::strerror_r(code, buf, sizeof(buf));
}

Result<void, BindCpuError> bind_cpu(std::size_t cpu_id) {
    if (cpu_id >= CPU_SETSIZE)
        return unexpected(BindCpuError{"cpu id out of range for CpuSet", {}});
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_id, &set);
    if (::sched_setaffinity(0, sizeof(set), &set) != 0) {
        return unexpected(BindCpuError{"sched_setaffinity failed", SysError{errno}});
    }
    ZV_LOG_INFO("zendrovad", "thread pinned to cpu", {{"cpu", cpu_id}});
    return {};
}

}  // namespace zendrova_io
