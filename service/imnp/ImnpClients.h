#pragma once

// A standard header first: Asio decides between aligned_alloc and operator new by a macro
// of the standard library, and every file must make the same choice.
#include <cstddef>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/Log.h"
#include "service/imnp/CTCPClientThread.h"
#include "service/imnp/ImnpMessages.h"
#include "service/imnp/ImnpReason.h"
#include "service/routing/RoutingInterfaces.h"

namespace cv::imnp {

// Where the client threads' reports go. Called on the client threads; each receiver posts
// to its own thread and never takes the global iMNP lock inline.
struct SImnpClientLinks {
  std::function<void(std::uint16_t id, std::string line)> on_answer;  // -> routing thread
  std::function<void(std::uint16_t id, std::string request_number)> on_request_failed;
  std::function<void(std::uint16_t id, std::string ip)> on_connection_lost;
  std::function<void(std::uint16_t id)> on_connected;  // -> main window
  std::function<void(std::uint16_t id, std::uint32_t reason)> on_disconnected;
  app::Logger logger;
  int ignore_digits_length = 0;                         // setting IgnoreDigitsLength
  int pelta_protocol_version = kPeltaVersionWithExtra;  // setting PeltaProtocolVersion
};

// One configured server as the main window shows it.
struct SImnpServerInfo {
  std::string ip;
  std::uint16_t port = 0;
  int reconnect_tries = 0;
  bool has_thread = false;
};

// The main frame's iMNP server table: one client thread per server, started, reconnected
// and stopped here, and the outgoing messages built and queued here.
//
// Not locked by itself: every call, from the main thread, the routing thread or the
// accounting thread, is made with the global iMNP lock (routing::ImnpGlobal::mutex) held by
// the caller. The client threads never call back into this object.
class CImnpClients final : public routing::IImnpClient {
 public:
  explicit CImnpClients(SImnpClientLinks links);
  // Stops every client thread (as disconnectAll).
  ~CImnpClients() override;
  CImnpClients(const CImnpClients&) = delete;
  CImnpClients& operator=(const CImnpClients&) = delete;

  // Replaces the table (the rows of the imnp table). A server still listed keeps its thread
  // and try count and uses the new address at its next connect; the thread of a server no
  // longer listed is stopped.
  void setServers(const std::map<std::uint16_t, SImnpServerAddress>& servers);
  // Starts a thread for every server that has none and tells each to connect.
  void connectAll();
  // Tells the server's thread to connect (with the table's address), starting a thread when
  // it has none. False when no thread exists afterwards (no such server, or the thread
  // could not start).
  bool reconnectOne(std::uint16_t id);
  // Stops the server's thread, waits up to 10 seconds for its end and forgets it.
  void disconnectOne(std::uint16_t id);
  void disconnectAll();

  std::optional<SImnpServerInfo> server(std::uint16_t id) const;
  // The main window's reconnect count: incremented (returns the new count) or reset.
  int countReconnectTry(std::uint16_t id);
  void resetReconnectTries(std::uint16_t id);

  // routing::IImnpClient. A query that cannot be queued (no such server, no thread, or a
  // line too long) is reported back at once as a failed request.
  void sendQuery(std::string_view called_number, std::string_view calling_number,
                 std::uint32_t request_number, std::uint16_t imnp_id) override;
  void dropConnection(std::uint16_t imnp_id) override;
  void sendCallState(routing::ImnpCallState kind, std::string_view called_number,
                     std::string_view calling_number, std::uint32_t request_number,
                     std::uint16_t imnp_id, std::uint32_t duration,
                     std::string_view extra) override;

 private:
  struct SEntry {
    SImnpServerAddress address;
    std::unique_ptr<CTCPClientThread> thread;
    int reconnect_tries = 0;
  };

  // The entry with a live thread ready to take a message, or null (logged).
  SEntry* prepare(std::uint16_t id);
  // Forgets a thread that has ended after a stop or disconnect.
  void forgetEnded(SEntry& entry);
  bool startThread(std::uint16_t id, SEntry& entry);
  void requestFailed(std::uint16_t id, std::uint32_t request_number) const;

  SImnpClientLinks links_;
  std::map<std::uint16_t, SEntry> servers_;
};

}  // namespace cv::imnp
