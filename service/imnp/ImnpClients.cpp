/*
 * Keeps the server table as a map from id to entry, each with an address, a reconnect count and at
 * most one client thread. Connecting (reconnectOne) and sending (prepare) both first forget a
 * thread that has ended, then start a new one when none is left. Sending then builds the line and
 * queues it on the thread. Stopping posts a stop and waits for the thread before forgetting it.
 */
#include "service/imnp/ImnpClients.h"

#include <chrono>
#include <exception>
#include <utility>

namespace cv::imnp {

namespace {

// Wait for a stopped thread in disconnectOne; past it the entry is cleared anyway.
constexpr std::chrono::seconds kStopLimit{10};
// How long a thread that has ended gets to leave before it is forgotten anyway.
constexpr std::chrono::seconds kEndedLimit{2};

}  // namespace

CImnpClients::CImnpClients(SImnpClientLinks links) : links_(std::move(links)) {}

CImnpClients::~CImnpClients() { disconnectAll(); }

void CImnpClients::setServers(const std::map<std::uint16_t, SImnpServerAddress>& servers) {
  for (auto it = servers_.begin(); it != servers_.end();) {
    const std::uint16_t id = it->first;
    // The iterator moves on before the entry is erased by key, which would otherwise leave it
    // dangling.
    ++it;
    if (servers.find(id) == servers.end()) {
      disconnectOne(id);
      servers_.erase(id);
    }
  }
  for (const auto& [id, address] : servers) {
    // A new id gets an entry without a thread; a listed one keeps its thread and count.
    servers_[id].address = address;
  }
}

void CImnpClients::connectAll() {
  for (auto& entry : servers_) {
    reconnectOne(entry.first);
  }
}

bool CImnpClients::reconnectOne(std::uint16_t id) {
  const auto it = servers_.find(id);
  if (it == servers_.end()) {
    return false;
  }
  SEntry& entry = it->second;
  // An ended thread takes no commands, so it is forgotten here and a fresh one is started below.
  forgetEnded(entry);
  if (!entry.thread && !startThread(id, entry)) {
    return false;
  }
  entry.thread->postConnect(entry.address);
  return true;
}

void CImnpClients::disconnectOne(std::uint16_t id) {
  const auto it = servers_.find(id);
  if (it == servers_.end() || !it->second.thread) {
    return;
  }
  auto& thread = it->second.thread;
  thread->postStop();
  // A thread that does not end in time is only logged; the entry loses it either way.
  if (!thread->join(kStopLimit)) {
    links_.logger.logf("[ERR] iMNP <%u> client thread did not end within %lld s",
                       static_cast<unsigned>(id), static_cast<long long>(kStopLimit.count()));
  }
  thread.reset();
}

void CImnpClients::disconnectAll() {
  for (auto& entry : servers_) {
    disconnectOne(entry.first);
  }
}

std::optional<SImnpServerInfo> CImnpClients::server(std::uint16_t id) const {
  const auto it = servers_.find(id);
  if (it == servers_.end()) {
    return std::nullopt;
  }
  return SImnpServerInfo{.ip = it->second.address.ip,
                         .port = it->second.address.port,
                         .reconnect_tries = it->second.reconnect_tries,
                         .has_thread = it->second.thread != nullptr};
}

int CImnpClients::countReconnectTry(std::uint16_t id) {
  const auto it = servers_.find(id);
  // An unknown id yields 0 and adds no entry; otherwise the pre-incremented value is returned, 1
  // on the first try after a reset.
  return it == servers_.end() ? 0 : ++it->second.reconnect_tries;
}

void CImnpClients::resetReconnectTries(std::uint16_t id) {
  if (const auto it = servers_.find(id); it != servers_.end()) {
    it->second.reconnect_tries = 0;
  }
}

void CImnpClients::sendQuery(std::string_view called_number, std::string_view calling_number,
                             std::uint32_t request_number, std::uint16_t imnp_id) {
  // May start a thread and post its connect; the query queued below then waits in the thread until
  // the connect ends, and fails with it.
  SEntry* entry = prepare(imnp_id);
  if (entry == nullptr) {
    // Reported at once on the caller's thread, with the number as decimal text like the client
    // thread's own reports.
    requestFailed(imnp_id, request_number);
    return;
  }
  auto line = BuildImnpQuery(called_number, calling_number, request_number);
  if (!line) {
    const app::SafeValue called(called_number);
    links_.logger.logf("[ERR] iMNP query for <%.*s> longer than %zu bytes, not sent", called.size(),
                       called.data(), kImnpMaxMessage);
    requestFailed(imnp_id, request_number);
    return;
  }
  entry->thread->queueMessage(
      SMessage{.data = std::move(*line), .request_number = request_number, .is_query = true});
}

void CImnpClients::dropConnection(std::uint16_t imnp_id) { disconnectOne(imnp_id); }

void CImnpClients::sendCallState(routing::ImnpCallState kind, std::string_view called_number,
                                 std::string_view calling_number, std::uint32_t request_number,
                                 std::uint16_t imnp_id, std::uint32_t duration,
                                 std::string_view extra) {
  SEntry* entry = prepare(imnp_id);
  if (entry == nullptr) {
    // Call states have no waiting request, so one that cannot go out is only logged by prepare.
    return;
  }
  auto line = BuildImnpCallState(SImnpCallState{
      .kind = kind,
      .called_number = called_number,
      .calling_number = calling_number,
      .request_number = request_number,
      .duration = duration,
      .extra = extra,
      .ignore_digits_length = links_.ignore_digits_length,
      .pelta_protocol_version = links_.pelta_protocol_version,
  });
  if (!line) {
    const app::SafeValue called(called_number);
    links_.logger.logf("[ERR] iMNP call state for <%.*s> longer than %zu bytes, not sent",
                       called.size(), called.data(), kImnpMaxMessage);
    return;
  }
  links_.logger.log("[Detail] Call State sent to iMNP");
  // Left as not a query, so the thread only logs it if it cannot be sent.
  entry->thread->queueMessage(SMessage{.data = std::move(*line)});
}

CImnpClients::SEntry* CImnpClients::prepare(std::uint16_t id) {
  const auto it = servers_.find(id);
  if (it == servers_.end()) {
    links_.logger.logf("[DBG] Cannot send iMNP request. No iMNP with id <%u>",
                       static_cast<unsigned>(id));
    return nullptr;
  }
  SEntry& entry = it->second;
  forgetEnded(entry);
  if (!entry.thread) {
    // When the thread cannot start, startThread has logged it and the entry stays without a
    // thread, so null is returned.
    reconnectOne(id);
  }
  return entry.thread ? &entry : nullptr;
}

void CImnpClients::forgetEnded(SEntry& entry) {
  if (!entry.thread || !entry.thread->ended()) {
    return;
  }
  // Shorter than the stop limit: the thread has already run its stop and only has to leave.
  if (!entry.thread->join(kEndedLimit)) {
    links_.logger.log("[DBG][WAIT_TIMEOUT]");
  }
  // Either way it takes no more commands.
  entry.thread.reset();
}

bool CImnpClients::startThread(std::uint16_t id, SEntry& entry) {
  // Each lambda holds its own copy of the link and the id, so a client thread reports with its
  // server's id without touching this unlocked table; an empty link is skipped.
  SImnpThreadEvents events{
      .answer =
          [f = links_.on_answer, id](std::string line) {
            if (f) {
              f(id, std::move(line));
            }
          },
      .request_failed =
          [f = links_.on_request_failed, id](std::string number) {
            if (f) {
              f(id, std::move(number));
            }
          },
      .connection_lost =
          [f = links_.on_connection_lost, id](std::string ip) {
            if (f) {
              f(id, std::move(ip));
            }
          },
      .connected =
          [f = links_.on_connected, id] {
            if (f) {
              f(id);
            }
          },
      .disconnected =
          [f = links_.on_disconnected, id](std::uint32_t reason) {
            if (f) {
              f(id, reason);
            }
          },
  };
  try {
    auto thread = std::make_unique<CTCPClientThread>(id, std::move(events), links_.logger);
    // Stored only after start succeeds, so a throw from construction or start leaves the entry
    // without a thread and returns false.
    thread->start();
    entry.thread = std::move(thread);
    return true;
  } catch (const std::exception& error) {
    links_.logger.logf("[ERR] CImnpClients::StartThread Error: %s\n", error.what());
    return false;
  }
}

void CImnpClients::requestFailed(std::uint16_t id, std::uint32_t request_number) const {
  if (links_.on_request_failed) {
    links_.on_request_failed(id, std::to_string(request_number));
  }
}

}  // namespace cv::imnp
