/*
 * Keeps the configured iMNP server list and the client table in step, and turns the client
 * threads' connected and disconnected reports into status-pane text, log lines, per-server
 * reconnect timers or a give-up. The constructor wraps each client report in `post`, so
 * onConnected and onDisconnected run on the main thread. servers_ and clients_ are read and
 * changed under links_.imnp.mutex, except the loops that cancel timers. While start_up_phase_
 * holds and default routing is off, each disconnect counts a failure. Once every server has
 * failed, iMNP is switched off and give_up is called. The first successful connection ends the
 * phase.
 */
#include "server/ImnpSupervisor.h"

#include <chrono>
#include <mutex>

#include "db/Sql.h"

namespace cv::server {

ImnpSupervisor::ImnpSupervisor(SImnpSupervisorLinks links, imnp::SImnpClientLinks client_links,
                               std::function<void(std::function<void()>)> post)
    : links_(std::move(links)), log_(links_.logger) {
  // The report is not handled on the client thread: post queues it, so the supervisor's state is
  // only changed on the main thread.
  client_links.on_connected = [this, post](std::uint16_t imnp_id) {
    post([this, imnp_id] { onConnected(imnp_id); });
  };
  client_links.on_disconnected = [this, post](std::uint16_t imnp_id, std::uint32_t reason) {
    post([this, imnp_id, reason] { onDisconnected(imnp_id, reason); });
  };
  clients_ = std::make_unique<imnp::CImnpClients>(std::move(client_links));
}

ImnpSupervisor::~ImnpSupervisor() { stopAll(); }

// The address map is built outside the lock. Only the swap of servers_ and the client table's list
// happens under it, so other lock holders see both change together.
void ImnpSupervisor::setServers(std::map<std::uint16_t, SImnpServer> servers) {
  std::map<std::uint16_t, imnp::SImnpServerAddress> addresses;
  for (const auto& [imnp_id, server] : servers) {
    addresses[imnp_id] = imnp::SImnpServerAddress{.ip = server.ip_address, .port = server.port};
  }
  std::lock_guard lock(links_.imnp.mutex);
  servers_ = std::move(servers);
  clients_->setServers(std::move(addresses));
}

std::size_t ImnpSupervisor::serverCount() const {
  std::lock_guard lock(links_.imnp.mutex);
  return servers_.size();
}

void ImnpSupervisor::connectAll() {
  std::lock_guard lock(links_.imnp.mutex);
  clients_->connectAll();
}

void ImnpSupervisor::enable(bool on) {
  if (on) {
    connectAll();
    return;
  }
  for (const auto& [imnp_id, server] : servers_) {
    links_.timers.cancel(ReconnectTimerId(imnp_id));
  }
  std::lock_guard lock(links_.imnp.mutex);
  clients_->disconnectAll();
}

void ImnpSupervisor::stopAll() {
  for (const auto& [imnp_id, server] : servers_) {
    links_.timers.cancel(ReconnectTimerId(imnp_id));
  }
  std::lock_guard lock(links_.imnp.mutex);
  clients_->disconnectAll();
}

void ImnpSupervisor::onConnected(std::uint16_t imnp_id) {
  {
    std::lock_guard lock(links_.imnp.mutex);
    const auto found = servers_.find(imnp_id);
    if (found == servers_.end()) {
      return;
    }
    clients_->resetReconnectTries(imnp_id);
    // With default routing off, a connection takes back one counted start-up failure.
    if (!links_.imnp.UseDefaultRouting && start_up_failures_ > 0) {
      --start_up_failures_;
    }
    log_.logf("[DBG] Callvane connected to iMNP <%s:%u>", found->second.ip_address.c_str(),
              static_cast<unsigned>(found->second.port));
    // After any connection, later disconnects arm reconnect timers instead of counting towards
    // giving up.
    start_up_phase_ = false;
  }
  // Cancelling runs outside the global lock; a reconnect timer still armed for this server is no
  // longer needed.
  links_.timers.cancel(ReconnectTimerId(imnp_id));
  links_.set_state_pane("Active");
}

void ImnpSupervisor::onDisconnected(std::uint16_t imnp_id, std::uint32_t reason) {
  // While the window closes, the status pane keeps its text.
  if (!links_.closing()) {
    links_.set_state_pane("iMNP disconnected");
  }
  const std::string reason_text = imnp::ImnpReasonText(reason);
  std::string give_up_text;
  {
    std::lock_guard lock(links_.imnp.mutex);
    const auto found = servers_.find(imnp_id);
    if (found == servers_.end()) {
      return;
    }
    // Example with three servers and default routing off: the first two failures make the count 1
    // and 2, both below 3, and return. The third makes 3, so the give-up text is set and
    // EnableiMNPConnection is cleared.
    if (start_up_phase_) {
      if (!links_.imnp.UseDefaultRouting) {
        // Until every server has failed once nothing else happens; then the program gives up.
        if (++start_up_failures_ < servers_.size()) {
          return;
        }
        give_up_text = db::Format("[ERR] Not able to connect to iMNP:[%s]", reason_text.c_str());
        links_.imnp.EnableiMNPConnection = false;
      }
    } else if (!links_.imnp.EnableiMNPConnection) {
      return;
    }
    if (give_up_text.empty()) {
      // Reasons 2 and 3 are logged as a failure to connect and arm no reconnect timer.
      if (reason == 2 || reason == 3) {
        log_.logf("[ERR] Not able to connect to iMNP:[%s]", reason_text.c_str());
        return;
      }
      log_.logf("[ERR] Start iMNP reconnect timer (try %d):[%s]",
                clients_->countReconnectTry(imnp_id), reason_text.c_str());
    }
  }
  if (!give_up_text.empty()) {
    log_.log(give_up_text);
    links_.timers.cancel(ReconnectTimerId(imnp_id));
    // Stopping the client threads waits for them: not under the global lock.
    links_.give_up(give_up_text);
    return;
  }
  // The timer is armed outside the lock. onConnected, enable(false) and stopAll cancel it through
  // the same per-server id.
  links_.timers.arm(ReconnectTimerId(imnp_id), std::chrono::seconds(60), std::chrono::seconds(60),
                    [this, imnp_id] { Reconnect(imnp_id); });
}

// The global lock is taken because the routing and accounting threads use the client table under
// it.
void ImnpSupervisor::Reconnect(std::uint16_t imnp_id) {
  std::lock_guard lock(links_.imnp.mutex);
  clients_->reconnectOne(imnp_id);
}

}  // namespace cv::server
