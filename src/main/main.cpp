// tavro: the relay node agent.

#include "config/config.hpp"
#include "main/commands.hpp"
#include "main/cors.hpp"
#include "platform/http_server.hpp"
#include "platform/logsafe.hpp"
#include "platform/process.hpp"
#include "platform/sdnotify.hpp"
#include "platform/signals.hpp"
#include "report/metrics.hpp"
#include "report/report.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/sync.hpp"
#include "sync/tasks.hpp"
#include "tool/logger.hpp"
#include "tool/stop.hpp"
#include "tool/tool.hpp"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

using namespace tavro;
using tool::EE;
using tool::II;

namespace {

// A reload asked before the agent is ready waits until it is: neither the
// settings it would replace nor the tables it would touch exist yet.
platform::signals::ReloadGate gReloadGate;
// Made before reloads are taken and never destroyed while they are.
platform::http::Server* gServer = nullptr;

// The settings of the interface that live in its server: a renewed
// certificate is read again even under the same file names.
std::string applyServerSettings(const config::configure& c) {
  if (auto err = gServer->setTls(c.HttpTlsCert, c.HttpTlsKey); !err.empty())
    return "httpTlsCert: " + err;
  gServer->setMaxConnections(static_cast<std::size_t>(c.HttpMaxConnections));
  return "";
}

void onReload() {
  if (gReloadGate.ask() != platform::signals::ReloadGate::Asked::now) return;
  // Reads a file, swaps settings and runs their apply steps; waits for no
  // outside program.
  platform::sdnotify::reloading();
  config::Reload(applyServerSettings);
  platform::sdnotify::reloaded();
}

void readyForReloads() {
  // The pending reload runs where every other one does, on the signal's
  // own thread, so two reloads never overlap.
  if (gReloadGate.open()) ::raise(SIGHUP);
}

}  // namespace

int main(int argc, char** argv) {
  tool::SetProgramPath(argv[0] ? argv[0] : "");
  // An operator's command: answered before anything of a running agent.
  if (argc > 1) return runCommand(argc, argv);
  // SIGHUP's default action ends the process; taken first of all, a reload
  // asked while the agent starts is never fatal.
  bool reloadable = platform::signals::onReloadSignal(onReload);
  // Peers that hang up must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An open push log per stream and a socket per request pass 1,024 at a few
  // hundred streams.
  std::string limitErr = platform::process::raiseDescriptorLimit();
  if (auto err = tool::ConfigLog(tool::ExePath() + "logs/tavro.log", 3); !err.empty()) {
    tool::writeStartFailure("main() log not started: " + err);
    return 1;
  }
  // Made here, before any task: the first trimming pass starts with the
  // tasks and must find the folder, which the writer's first rotation, on
  // its own thread, may not have made yet.
  std::error_code logsErr;
  std::filesystem::create_directories(tool::ExePath() + "logs", logsErr);
  II("###### cur={}", tool::Cur());
  II("###### tavro version={} running...", config::GVersion);
  if (!limitErr.empty()) EE("main() raise open file limit failed : {}", limitErr);
  if (!reloadable) EE("main() reload on SIGHUP not available");
  if (logsErr) EE("main() create logs folder failed : {}", logsErr.message());
  if (!config::Load()) return 1;
  tool::SetLevel(static_cast<int>(config::Current().LogLevel));

  const config::configure started = config::Current();
  platform::http::Server server(platform::http::ServerOptions{
      .threads = 4,
      .errorLog = [](std::string_view text) { tool::writeRecord(text); },
      .maxConnections = static_cast<std::size_t>(started.HttpMaxConnections),
      .gate = apiTokenGate([] { return config::ApiToken(); })});
  gServer = &server;
  if (auto err = applyServerSettings(started); !err.empty()) {
    EE("Load config.json failed: {}", platform::logsafe::escape(err));
    return 1;
  }
  // A stop takes no new request and starts no trim, lets a trim under way
  // finish (a log cut half way would keep a stretch of copied bytes), and
  // leaves the pushes running for the next start to take over. Set before
  // the tasks start, since the first trim starts with them; a stop that
  // comes before serving makes serving end at once.
  platform::signals::onStopSignal([&server](const char*) {
    platform::sdnotify::stopping();
    server.stop();
  });

  sync::Init();
  report::Init();
  readyForReloads();

  for (const auto& [path, handler] : sync::monitorRoutes())
    server.handle(path, corsMiddleware(handler));
  for (const auto& [path, handler] : report::operatorRoutes())
    server.handle(path, corsMiddleware(handler));
  std::string err = server.listen(started.HttpListen);
  if (err.empty()) {
    platform::sdnotify::ready();
    platform::sdnotify::startWatchdog({sync::lastPassOfPushLoops});
    err = server.serve();
  }
  if (err.empty()) {
    tool::stopUncutWork(std::chrono::seconds(4));
    tool::exitAfterLine("###### tavro exit...", 0);
  }
  EE("tavro服务启动失败:{}", err);
  tool::exitAfterLine("###### tavro exit...", 1);
}
