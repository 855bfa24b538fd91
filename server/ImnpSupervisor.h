#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/Log.h"
#include "platform/TimerSet.h"
#include "service/imnp/ImnpClients.h"
#include "service/routing/RoutingInterfaces.h"

namespace cv::server {

// One configured iMNP server as the main window reads it from the imnp table.
struct SImnpServer {
  std::string ip_address;
  std::uint16_t port = 0;
};

// What the supervisor works with and does not own; every callback runs on the main thread.
struct SImnpSupervisorLinks {
  routing::ImnpGlobal& imnp;  // the global iMNP lock and the switches it guards
  TimerSet& timers;           // the main window's timers (reconnect timers)
  std::function<void(std::string_view)> set_state_pane;
  // No server could be reached at start and default routing is off: the main window stops
  // its services, tells the operator `text` and closes, remembering to ask at the next start.
  std::function<void(const std::string& text)> give_up;
  std::function<bool()> closing;
  app::Logger logger = app::Logger();
};

// The main window's side of the iMNP client threads: the server list, starting them at
// start-up and from the menu, their connected and disconnected reports (status pane, the
// start-up phase that gives up when no server can be reached, reconnect timers every 60 s),
// and stopping them at close. Main thread only, except the IImnpClient calls of `clients()`,
// which the routing and accounting threads make with the global iMNP lock held.
class ImnpSupervisor {
 public:
  // `client_links` carries the routing thread's receivers; the supervisor adds its own
  // connected/disconnected reports, which `post` brings to the main thread.
  ImnpSupervisor(SImnpSupervisorLinks links, imnp::SImnpClientLinks client_links,
                 std::function<void(std::function<void()>)> post);
  ~ImnpSupervisor();

  ImnpSupervisor(const ImnpSupervisor&) = delete;
  ImnpSupervisor& operator=(const ImnpSupervisor&) = delete;

  // The servers of the imnp table (replaces the list; stops nothing that runs).
  void setServers(std::map<std::uint16_t, SImnpServer> servers);
  std::size_t serverCount() const;

  // Connects every server; the start-up phase lasts until the first server connects.
  void connectAll();
  // The menu switch: connects every server, or stops every client thread.
  void enable(bool on);
  // At close: stops every client thread, each within 10 s.
  void stopAll();

  routing::IImnpClient& clients() { return *clients_; }

  // Reports of the client threads, on the main thread.
  void onConnected(std::uint16_t imnp_id);
  void onDisconnected(std::uint16_t imnp_id, std::uint32_t reason);

  static constexpr TimerSet::TimerId ReconnectTimerId(std::uint16_t imnp_id) {
    return 1829u * 65536u + imnp_id;
  }

 private:
  void Reconnect(std::uint16_t imnp_id);

  SImnpSupervisorLinks links_;
  const app::Logger& log_;
  std::unique_ptr<imnp::CImnpClients> clients_;
  // The server list (its try counts are the client table's); guarded by links_.imnp.mutex.
  std::map<std::uint16_t, SImnpServer> servers_;
  bool start_up_phase_ = true;
  std::size_t start_up_failures_ = 0;
};

}  // namespace cv::server
