#include "program/program.hpp"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "audit/entries.hpp"
#include "config/config.hpp"
#include "dbus/slots.hpp"
#include "log/stderr.hpp"
#include "server/conn_cap.hpp"
#include "server/mux.hpp"
#include "server/server.hpp"
#include "service/notify.hpp"
#include "state/application.hpp"
#include "web/exefile.hpp"
#include "web/files.hpp"

namespace tarnwick::program {

namespace asio = boost::asio;

namespace {

// The standard logger: one line on stderr behind the local date and time.
void logLine(log::Log& log, const std::string& message) {
  log.err.write(log::standardLine(message));
}

}  // namespace

http::Handler makeHandler(api::Router& router, web::FileTree files) {
  server::MuxTargets targets{
      .api = [&router](http::Request& req,
                       http::Response& resp) { return router.respond(req, resp); },
      .files = [files = std::move(files)](
                   const http::Request& req, std::string_view path,
                   http::Response& resp) { web::serveDashboard(files, req, path, resp); },
  };
  return server::makeMux(std::move(targets));
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int run(int argc, char** argv) {
  // A write to a peer that has gone fails with EPIPE instead of ending the
  // process: sendfile(2), unlike the sockets' sends, cannot be told not to
  // raise the signal. No child process is started from here on.
  ::signal(SIGPIPE, SIG_IGN);
  log::Log log;
  std::string path = argc >= 2 ? std::string(argv[1]) : config::defaultPath();
  auto cfg = config::load(path);
  if (!cfg) {
    logLine(log, "load config " + path + ": " + cfg.error().text());
    return 1;
  }
  auto tree = web::FileTree::embedded().sub("web/dist");
  if (!tree) {
    logLine(log, "embed sub: " + tree.error().text());
    return 1;
  }

  dbus::setSystemBusLimit(static_cast<std::size_t>(cfg->server.busConnections));

  // One I/O thread per CPU the process may use, each with an io_context of
  // its own: a connection's reads, handler and writes stay on the thread that
  // got it, instead of being handed between threads sharing one queue.
  const unsigned threadCount = usableCpus();
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::vector<asio::io_context*> workers{&ioc};
  for (unsigned i = 1; i < threadCount; ++i) {
    more.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(more.back().get());
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto* w : workers) keep.push_back(asio::make_work_guard(*w));
  // Registered before anything can go wrong, so that a stop signal always
  // leads to the ordered shutdown instead of the default death.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);

  state::Application application(std::move(cfg.value()), ioc.get_executor(), log);
  const std::string& listen = application.config().server.listen;
  metrics::Registry metrics;
  // The jobs outlive every request; at shutdown the ones still running are
  // named in the log, so that a restart that will not happen is not silent.
  state::JobTable jobs([&log](const std::string& line) { logLine(log, line); });
  // The audit trail: every action and every job's outcome, in the journal.
  audit::Trail trail([&log](const std::string& line) { logLine(log, line); });
  jobs.addOnEnd([&trail](const state::Job& job) { trail.write(audit::jobEntry(job)); });
  api::Router router = api::makeRouter(application, metrics, jobs, &trail);
  const auto errorLine = [&log](std::string_view line) { log.err.write(line); };
  server::ServerOptions serverOptions;
  serverOptions.errorLog = errorLine;
  serverOptions.replyBudget = &application.replyBudget();
  const auto& limits = application.config().server;
  serverOptions.maxConnections =
      limits.maxConnections > 0 ? static_cast<std::size_t>(limits.maxConnections)
                                : server::defaultConnectionCap(
                                      static_cast<std::size_t>(limits.busConnections), threadCount);
  serverOptions.maxConnectionsPerAddress =
      limits.maxConnectionsPerAddress > 0
          ? static_cast<std::size_t>(limits.maxConnectionsPerAddress)
          : (serverOptions.maxConnections + 1) / 2;
  // Large embedded files go from the program's own file, opened now while
  // descriptors are plentiful; without it they are copied from memory, as
  // small ones always are.
  std::optional<web::ExeFile> exe;
  if (auto opened = web::ExeFile::open())
    exe.emplace(std::move(opened.value()));
  else
    log.err.write(log::stderrPriority(5) +
                  "http: embedded files are sent from memory: " + opened.error().text() + "\n");
  if (exe)
    serverOptions.fileOf = [&exe](std::string_view bytes) -> std::optional<server::FileSpan> {
      if (auto offset = exe->offsetOf(bytes)) return server::FileSpan{exe->fd(), *offset};
      return std::nullopt;
    };
  server::HttpServer server(ioc, makeHandler(router, tree.value()), std::move(serverOptions),
                            workers);

  // Unbuffered and before the listen, so that it comes first even when both
  // streams go to one pipe and the listen fails.
  log::LineWriter(STDOUT_FILENO).write("tarnwick listening on " + listen + "\n");
  if (auto st = server.listen(listen); !st) {
    logLine(log, "listen: " + st.error().text());
    return 1;
  }
  server.start();
  service::notifyReady("listening on " + listen);
  service::startWatchdog(workers);

  std::promise<void> done;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        // Later signals change nothing: keep them from killing the process.
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
              for (;;) co_await signals.async_wait(asio::use_awaitable);
            },
            asio::detached);
        service::notifyStopping();
        bool finished = co_await server.shutdown(std::chrono::seconds(10));
        if (!finished) logLine(log, "shutdown: context deadline exceeded");
        // The entries of the jobs dropped here go out before the process ends.
        if (jobs.loseAll("the server shut down") > 0 && !trail.flush(std::chrono::seconds(2)))
          logLine(log, "shutdown: the journal did not take the audit entries in time");
        done.set_value();
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (auto* w : workers)
    threads.emplace_back([w, &errorLine] { server::runIoThread(*w, errorLine); });
  done.get_future().wait();
  // The request log holds its lines for a moment; they go out before the end.
  if (!log.out.flush(std::chrono::seconds(2)))
    logLine(log, "shutdown: standard output did not take the request log in time");
  // Requests still running are cut off with the process, as the operator asked
  // it to stop; nothing is kept on disk that they could leave half-written.
  ::_exit(0);
}

}  // namespace tarnwick::program
