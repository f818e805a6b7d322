#include "daemon/kv_runtime.h"
#include "daemon/storage_runtime.h"
#include "zendrova_io/alloc/memory_limit.h"
#include "zendrova_io/alloc/memory_pool.h"
#include "zendrova_io/http/server.h"
#include "zendrova_io/log.h"
#include "zendrova_io/purge.h"
#include "zendrova_io/runtime/descriptors.h"
#include "zendrova_io/runtime/runtime.h"
#include "zendrova_io/utf8.h"
#include "zendrovad/daemon.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace zendrovad {
namespace {

using zendrova_io::Result;
using zendrova_io::unexpected;

constexpr std::string_view kTarget = "zendrovad";
constexpr size_t kRuntimeStackBytes = 2 * 1024 * 1024;

// Many runtime threads send one result each; the main thread receives them.
class ResultChannel {
public:
    void send(size_t index, Result<void, ErrorChain> result) {
        {
            std::lock_guard lock(mu_);
            queue_.emplace_back(index, std::move(result));
        }
        cv_.notify_one();
    }
    std::pair<size_t, Result<void, ErrorChain>> receive() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        auto out = std::move(queue_.front());
        queue_.pop_front();
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<size_t, Result<void, ErrorChain>>> queue_;
};

// What one runtime thread is handed.
struct RuntimeThreadArgs {
    size_t index;
    size_t cpu;
    NodeShared shared;
    std::shared_ptr<ResultChannel> results;
};

Result<void, ErrorChain> run_runtime(const RuntimeThreadArgs& args) {
    const Config& config = *args.shared.config;
    if (config.mode == Mode::kStorage) {
        auto pinned = zendrova_io::bind_cpu(args.cpu);
        if (!pinned) {
            ErrorChain e(pinned.error().context);
            if (pinned.error().cause) {
                e = ErrorChain(fmt::format("{} (os error {})", pinned.error().cause->message(),
                                           pinned.error().cause->code))
                        .context(pinned.error().context);
            }
            return unexpected(std::move(e));
        }
    }
    auto rt = zendrova_io::create_runtime();
    if (!rt) {
        return unexpected(ErrorChain(rt.error().cause.message()).context(rt.error().context));
    }
    if (config.mode == Mode::kKv) {
        if (config.transport == TransportMode::kRdma) {
            return unexpected(ErrorChain("kv rdma transport requires the rdma feature on linux"));
        }
        return rt->block_on(
            kv_runtime::run_tcp(args.shared.config, args.shared.lock_server, args.shared.tls));
    }
    return rt->block_on(run_storage_runtime(args.index, args.shared));
}

void* runtime_thread_main(void* raw) {
    std::unique_ptr<RuntimeThreadArgs> args(static_cast<RuntimeThreadArgs*>(raw));
    // Named by the thread itself before it does anything: whoever sees what it does (its
    // log lines, "cluster bootstrap complete") finds it under its name.
    const std::string name = fmt::format("runtime-{}", args->index);
    pthread_setname_np(pthread_self(), name.c_str());
    Result<void, ErrorChain> result = run_runtime(*args);
    if (!result) {
        ZV_LOG_ERROR(kTarget, "runtime exited with error: " + result.error().one_line(),
                     {{"runtime_id", args->index}, {"cpu", args->cpu}});
    }
    args->results->send(args->index, std::move(result));
    return nullptr;
}

// Reads the whole configuration file as UTF-8 text.
Result<std::string, ErrorChain> read_config_file(const std::string& path) {
    auto fail = [&](std::string cause) {
        return unexpected(ErrorChain(std::move(cause)).context(fmt::format("reading {}", path)));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            ::close(fd);
            return fail(fmt::format("{} (os error {})", std::strerror(err), err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!zendrova_io::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// Says what the response memory budget is and where it came from: the configuration, or a
// share of the memory the process may use (the host's, or its memory cgroup's limit).
void log_response_budget(const S3LimitsToml& limits) {
    namespace http = zendrova_io::http;
    const std::size_t budget =
        limits.response_budget_bytes.value_or(http::default_response_budget());
    const std::size_t share = limits.connection_budget_bytes.value_or(
        std::min(http::default_connection_budget(), budget));
    std::string from;
    if (limits.response_budget_bytes) {
        from = "s3_limits.response_budget_bytes";
    } else {
        const zendrova_io::MemoryLimit memory = zendrova_io::find_memory_limit();
        from = fmt::format("{}% of {} bytes ({}), kept within {} and {} bytes",
                           http::kResponseBudgetPercent, memory.bytes, memory.source,
                           http::kResponseBudgetFloor, http::kResponseBudgetCeiling);
    }
    ZV_LOG_INFO(kTarget, "response memory budget",
                {{"budget", budget}, {"connection_share", share}, {"from", from}});
}

// How the node's lock table treats, after a restart, the leases its previous process may
// have granted. It starts quiet when a lock of one of its sets can be granted without it
// (a set of three nodes or more): otherwise a writer whose lease the restart forgot could
// still be committing on the disks of the tables that remember it while a second writer,
// granted by this table and those others, takes the key. On a single node, and with every
// node in sets of one or two nodes, every grant needs every table of its set, and writes go
// on at once after a restart.
LockServer::Start lock_table_start(const Config& config) {
    if (config.mode != Mode::kStorage) return LockServer::Start::kCountsAtOnce;
    const zendrova_storage::ClusterConfig layout{
        config.nodes, config.set_drive_count, config.default_parity_count, {}};
    if (!layout.lock_quorum_can_leave_out(config.self_id)) {
        return LockServer::Start::kCountsAtOnce;
    }
    ZV_LOG_INFO(
        kTarget, "lock table starts quiet: its grants count once a lease has passed",
        {{"quiet_secs",
          std::chrono::duration_cast<std::chrono::seconds>(LockServer::kDefaultValidity).count()}});
    return LockServer::Start::kQuietForOneLease;
}

// Connections and disk files share the descriptor limit: take all the system allows, against
// which connections and requests are then admitted (zendrova_io/runtime/descriptors.h).
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        ZV_LOG_WARN(kTarget, "could not raise the descriptor limit",
                    {{"limit", before}, {"error", std::strerror(errno)}});
        return;
    }
    ZV_LOG_INFO(kTarget, "descriptor limit raised", {{"from", before}, {"to", lim.rlim_cur}});
}

// Start-up up to the shared objects; an error ends the process with status 1.
Result<std::pair<NodeShared, std::vector<size_t>>, ErrorChain> start_up(const std::string& path,
                                                                        DataDirLocks& locks) {
    ZV_TRY(std::string text, read_config_file(path));
    std::vector<UnknownKey> unknown;
    auto parsed = Config::from_toml(text, &unknown);
    if (!parsed) return unexpected(ErrorChain(parsed.error().to_string()));
    for (const UnknownKey& k : unknown) {
        ZV_LOG_WARN(kTarget, "unknown configuration key ignored (misspelt?)",
                    {{"key", k.key_path}, {"line", k.line}, {"file", path}});
    }
    Config config = std::move(parsed).value();
    ZV_TRY_VOID(apply_self_id_override(config, std::getenv("ZENDROVA_SELF_ID")));
    if (config.mode == Mode::kStorage) {
        auto held = DataDirLocks::acquire(config.data_dirs);
        if (!held) return unexpected(std::move(held).error());
        locks = std::move(held).value();
    }
    if (!config.rpc_tls && config.nodes.size() > 1) {
        ZV_LOG_WARN(kTarget,
                    "rpc_tls is not set: internode traffic is not encrypted (requests are "
                    "authenticated and integrity-protected, each signed with a key from the "
                    "first credential for one node and accepted once, bodies included; "
                    "replies are not signed); set rpc_tls on every node of a network you do "
                    "not trust");
    }
    if (config.s3_tls && config.s3_tls->client_ca) {
        ZV_LOG_WARN(kTarget,
                    "s3_tls.client_ca is set but S3 clients are not verified: the S3 listener "
                    "requests no client certificate",
                    {{"client_ca", config.s3_tls->client_ca->native()}});
    }
    auto shared_config = std::make_shared<const Config>(std::move(config));

    raise_descriptor_limit();
    zendrova_io::init_pool(shared_config->memory_pool.to_pool_config());
    zendrova_io::purge::init_purge_worker();

    // One runtime per physical core among the CPUs the process was given, pinned to one
    // of them: every thread a runtime starts inherits its CPU, the others the main
    // thread's mask.
    auto allowed = allowed_cpus();
    if (!allowed) return unexpected(std::move(allowed).error().context("enumerate physical cores"));
    auto cores = physical_cores(*allowed);
    if (!cores) return unexpected(std::move(cores).error().context("enumerate physical cores"));
    std::vector<size_t> cpus = std::move(cores).value();
    if (shared_config->mode == Mode::kKv) cpus.resize(1);
    if (shared_config->mode == Mode::kStorage) {
        const size_t reserve = shared_config->descriptor_reserve.value_or(
            storage_descriptor_reserve(*shared_config, cpus.size()));
        zendrova_io::configure_descriptor_budget(reserve);
        ZV_LOG_INFO(kTarget, "descriptor budget",
                    {{"budget", zendrova_io::descriptor_budget()}, {"reserve", reserve}});
        log_response_budget(shared_config->s3_limits);
    }
    ZV_LOG_INFO(kTarget, "spawning runtimes",
                {{"num_runtimes", cpus.size()},
                 {"cpus", fmt::format("[{}]", fmt::join(cpus, ", "))},
                 {"allowed_cpus", fmt::format("[{}]", fmt::join(*allowed, ", "))}});

    NodeShared shared;
    shared.config = std::move(shared_config);
    shared.lock_server = LockServer::make(lock_table_start(*shared.config));
    auto tls = TlsMaterial::load(*shared.config);
    if (!tls) {
        const std::vector<std::string>& chain = tls.error().chain;
        ErrorChain e(chain.empty() ? std::string("unknown TLS failure") : chain.back());
        for (size_t i = chain.size(); i-- > 1;) e = std::move(e).context(chain[i - 1]);
        return unexpected(std::move(e).context("loading TLS material"));
    }
    shared.tls = std::move(tls).value();
    shared.bootstrap_id = std::make_shared<BootstrapCell>();
    shared.store = s3::InMemoryStore::make();
    // Nothing in this build adds RDMA endpoints: the table stays empty and incomplete.
    shared.endpoints = std::make_shared<rpc_server::EndpointTable>(
        zendrova_io::rpc::RdmaEndpointsReply{false, {}});
    return std::make_pair(std::move(shared), std::move(cpus));
}

}  // namespace

int run_main(int argc, const char* const* argv) {
    block_stop_signals();
    zendrova_io::log::configure_from_env();
    CliOutcome cli = parse_command_line(argc, argv);
    if (!cli.config) return cli.exit_code;

    // Held until the process ends, whichever way it ends.
    static DataDirLocks locks;
    auto started = start_up(*cli.config, locks);
    if (!started) {
        std::cerr << started.error().report() << std::flush;
        return 1;
    }
    auto [shared, cpus] = std::move(started).value();
    if (auto stop = start_stop_thread(kStopGrace); !stop) {
        std::cerr << stop.error().report() << std::flush;
        return 1;
    }

    auto results = std::make_shared<ResultChannel>();
    std::vector<pthread_t> threads;
    for (size_t i = 0; i < cpus.size(); ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kRuntimeStackBytes);
        auto* args = new RuntimeThreadArgs{i, cpus[i], shared, results};
        pthread_t thread;
        const int err = pthread_create(&thread, &attr, runtime_thread_main, args);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            delete args;
            std::cerr << ErrorChain(fmt::format("{} (os error {})", std::strerror(err), err))
                             .context(fmt::format("spawn runtime-{}", i))
                             .report()
                      << std::flush;
            // Threads already started must not hold up the exit.
            std::fflush(stdout);
            ::_exit(1);
        }
        threads.push_back(thread);
    }

    bool any_failed = false;
    for (size_t n = 0; n < threads.size(); ++n) {
        auto [index, result] = results->receive();
        if (result) {
            ZV_LOG_INFO(kTarget, "runtime exited cleanly", {{"runtime_id", index}});
        } else {
            any_failed = true;
            ZV_LOG_ERROR(kTarget, "runtime exited: " + result.error().one_line(),
                         {{"runtime_id", index}});
        }
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    // A node whose runtimes failed did not serve: its exit status says so.
    return any_failed ? 1 : 0;
}

}  // namespace zendrovad
