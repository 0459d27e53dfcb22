// TcpLink: a controllable TCP link for tests, put between a client (the
// service) and a server (the test receiver) to play the network between
// them.
//
// It listens on 127.0.0.1 with a port the OS chooses, for its whole life, and
// forwards each connection it accepts to 127.0.0.1:<target port>. What it
// does with connections is switched at any time by SetMode:
//
//   kPass       forwards both ways (subject to the delay and the bandwidth).
//   kRefuse     resets every open connection, and every new one as soon as it
//               is accepted: a collector that went away.
//   kBlackHole  accepts, reads and discards, never answers nor forwards: every
//               open connection and every new one. Such a connection stays
//               dead for good (what it carried is lost), also after the mode
//               changes again: only new connections pass then.
//   kStall      forwards at most `stall_after` more bytes towards the target
//               on each connection (SetStallAfter), then reads nothing more in
//               either direction, so a request stops midway. What waits is
//               kept: back to kPass, the stream goes on intact.
//   kOldConnectionsDead
//               the connections open now stay silently dead (black-holed as
//               above) while new ones are forwarded: a lost NAT mapping.
//
// SetDelay holds each chunk of the target's answers back that long;
// SetBandwidth limits each direction to that many bytes a second (all
// connections together, as on one uplink). counts() tells the connections
// and bytes seen.
//
// Ownership: owns its listening socket, its connections and the thread that
// serves them; destruction closes them. Thread-safety: every method may be
// called from any thread; SetMode returns once the new mode applies to the
// open connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/base/result.h"

namespace vorlap::otel::testing {

class TcpLink {
 public:
  enum class Mode { kPass, kRefuse, kBlackHole, kStall, kOldConnectionsDead };

  // What the link has seen since it started.
  struct Counts {
    uint64_t accepted = 0;         // connections accepted
    uint64_t forwarded = 0;        // of them, connected through to the target
    uint64_t refused = 0;          // reset: at once (kRefuse), by a switch to kRefuse, or the target refused
    uint64_t black_holed = 0;      // connections made dead (kBlackHole, kOldConnectionsDead)
    uint64_t open = 0;             // connections open now
    uint64_t bytes_up = 0;         // forwarded to the target
    uint64_t bytes_down = 0;       // forwarded back to the client
    uint64_t bytes_discarded = 0;  // read from a dead connection and dropped
  };

  // Starts listening on 127.0.0.1:0 and forwarding to 127.0.0.1:target_port.
  // Error: no socket or thread could be had.
  static Result<std::unique_ptr<TcpLink>> Start(uint16_t target_port);
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  // The port it listens on (the same for its whole life).
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string target() const;
  // "http://127.0.0.1:<port>", as a service endpoint setting.
  std::string endpoint_url() const { return "http://" + target(); }

  void SetMode(Mode mode);
  Mode mode() const;
  // Bytes still forwarded towards the target on each connection once kStall
  // is set (default 64).
  void SetStallAfter(size_t bytes);
  // Each chunk of an answer is held back this long (0: none).
  void SetDelay(std::chrono::milliseconds delay);
  // Bytes a second in each direction (0: unlimited).
  void SetBandwidth(uint64_t bytes_per_second);

  // The counts follow what happens by a moment (the link's thread publishes
  // them after it acts): a client may have its answer before they show it.
  // Wait for what should be counted with WaitFor.
  Counts counts() const;
  // Blocks until `pred` holds for the counts or `timeout` passed; returns
  // whether it held.
  bool WaitFor(const std::function<bool(const Counts&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  class Loop;
  TcpLink() = default;
  void Wake();

  uint16_t port_ = 0;
  uint16_t target_port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: settings changed, or stop

  mutable Mutex mu_;
  mutable CondVar changed_;  // the loop applied a mode, counts changed, or stop
  Mode mode_ VORLAP_GUARDED_BY(mu_) = Mode::kPass;
  uint64_t mode_generation_ VORLAP_GUARDED_BY(mu_) = 0;     // bumped by SetMode
  uint64_t applied_generation_ VORLAP_GUARDED_BY(mu_) = 0;  // the last one the loop applied
  size_t stall_after_ VORLAP_GUARDED_BY(mu_) = 64;
  std::chrono::milliseconds delay_ VORLAP_GUARDED_BY(mu_){0};
  uint64_t bytes_per_second_ VORLAP_GUARDED_BY(mu_) = 0;
  bool stopping_ VORLAP_GUARDED_BY(mu_) = false;
  Counts counts_ VORLAP_GUARDED_BY(mu_);

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace vorlap::otel::testing
