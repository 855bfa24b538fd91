#pragma once

// A standard header first: Asio decides between aligned_alloc and operator new by a macro
// of the standard library, and every file must make the same choice.
#include <cstddef>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Log.h"
#include "platform/WorkerThread.h"
#include "service/imnp/ImnpMessages.h"

namespace cv::imnp {

struct SImnpServerAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// What a client thread reports, called on the client thread. The receivers post onwards
// (answers, failures and losses to the routing thread; connected and disconnected to the
// main window).
struct SImnpThreadEvents {
  std::function<void(std::string line)> answer;  // one answer line with its line feed
  std::function<void(std::string request_number)> request_failed;  // decimal text
  std::function<void(std::string ip)> connection_lost;
  std::function<void()> connected;
  std::function<void(std::uint32_t reason)> disconnected;  // ImnpReason.h
};

// The thread of one iMNP server connection ("iMNP <id>"): a WorkerThread whose loop owns the
// socket. Commands arrive as posts (connect, send one, disconnect, stop); outgoing records
// wait in a queue under the thread's own lock, filled by the caller and emptied by the
// thread, one record per send-one post. Stop and disconnect end the thread.
//
// Life: construct, start(), commands; the destructor stops the thread if it still runs and
// waits for it up to 10 seconds.
class CTCPClientThread {
 public:
  CTCPClientThread(std::uint16_t id, SImnpThreadEvents events, app::Logger log);
  ~CTCPClientThread();
  CTCPClientThread(const CTCPClientThread&) = delete;
  CTCPClientThread& operator=(const CTCPClientThread&) = delete;

  std::uint16_t id() const { return id_; }

  // Any thread.
  void start();
  // Opens the connection to the server (the address is taken as given at this call). A
  // socket that is connecting or connected already is kept.
  void postConnect(SImnpServerAddress server);
  // Queues the record and posts send one.
  void queueMessage(SMessage message);
  // Half-close, close, report disconnected (reason 0) and end the thread.
  void postDisconnect();
  // The same, asked by the main frame at the program's close or to drop the connection.
  void postStop();

  // True once stop or disconnect has run: the thread takes no more commands.
  bool ended() const;
  // Waits for the thread's end; false when it did not end in time (it is then left alone).
  bool join(std::chrono::milliseconds limit);

 private:
  struct Core;
  std::uint16_t id_;
  WorkerThread thread_;
  std::shared_ptr<Core> core_;  // after thread_: released before the loop that holds it
};

}  // namespace cv::imnp
