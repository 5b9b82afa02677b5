// The HTTP side of "orbisto serve", on Boost.Beast: listeners, connections, limits, time-outs,
// the access log and the graceful end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/serve.h"

namespace orbisto::cli {

class TServeRouter;
class TServeMetrics;

// Where each answered request is written as one line; keys and the token masked.
class TServeAccessLog {
 public:
  // "off", "stderr" (or "-"), or a file: appended to, made 0640 if new; a link is not
  // followed and a file of another user is refused. Raises std::runtime_error saying why.
  explicit TServeAccessLog(std::string pWhere);
  ~TServeAccessLog();
  TServeAccessLog(const TServeAccessLog&) = delete;
  TServeAccessLog& operator=(const TServeAccessLog&) = delete;

  bool On() const noexcept { return FFd >= 0; }
  void Write(const std::string& pLine) const noexcept;
  // A file is opened again (after a rotation); SIGHUP.
  void Reopen();

 private:
  int Open() const;

  std::string FWhere;
  int FFd = -1;
  bool FOwned = false;
};

class TServeServer {
 public:
  TServeServer(const TServeOptions& pOptions, TServeRouter& pRouter, TServeMetrics& pMetrics,
               const TServeAccessLog& pLog);
  ~TServeServer();
  TServeServer(const TServeServer&) = delete;
  TServeServer& operator=(const TServeServer&) = delete;

  // Binds every --listen address ("127.0.0.1:8080", "[::1]:8080", ":8080" for every
  // address); raises std::invalid_argument for a text that is no such address, and
  // std::runtime_error naming the one that cannot be bound.
  void Bind();
  // Where it listens, with the ports the system chose for port 0.
  std::vector<std::string> Endpoints() const;
  // Serves until Stop (or SIGTERM/SIGINT, when pSignals): then stops accepting, lets the
  // requests in flight finish within the drain time-out and returns. pHangUp runs on SIGHUP.
  void Run(bool pSignals, const std::function<void()>& pHangUp = {});
  // From any thread.
  void Stop();

  struct TImpl;  // serve_http.cpp's own

 private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace orbisto::cli
