#pragma once

// The HTTP/1.1 server of the web administration (Boost.Beast on its own Boost.Asio
// context; nothing of Boost shows in this header).
//
// It is built to stay reachable when a client misbehaves: sockets are read and written
// asynchronously by one network thread, so a slow or silent client holds no thread; a
// request must arrive whole within a deadline; header lines, header size and bodies are
// limited before anything is kept; connections are capped per client address and in
// total; only requests whose Host names this server are answered. Handlers run on a small
// worker pool (they may wait for the main thread); a response can ask to be sent after a
// delay, which costs a timer and no thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::ui {

struct HttpLimits {
  std::size_t max_body = 64 * 1024;                   // default of a route
  std::size_t max_header_lines = 100;                 // header fields of a request
  std::size_t max_header_line = 8 * 1024;             // one field, and the request line
  std::size_t max_header_bytes = 64 * 1024;           // the whole head
  std::chrono::milliseconds request_deadline{10000};  // first byte to last; also each write
  std::size_t per_address = 8;                        // open connections of one client address
  std::size_t total = 128;                            // open connections in all
  int workers = 8;                                    // handler threads
};

struct HttpRequest {
  std::string method;
  std::string path;   // the target up to "?"
  std::string query;  // after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_address;

  // The first value of a header (case-insensitive name), empty when missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // A query parameter, percent-decoded; empty when missing.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  // Every query parameter in order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params() const;
};

// The body of a streaming response (Server-Sent Events), pulled by the network thread.
class HttpEventSource {
 public:
  virtual ~HttpEventSource() = default;
  // Appends what is ready to out; false when the stream has ended.
  virtual bool take(std::string& out) = 0;
  // Calls wake once, from any thread, as soon as take has something (data or the end);
  // at once when it already has.
  virtual void onReady(std::function<void()> wake) = 0;
  // The connection is gone (called once).
  virtual void closed() = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent only after this long (the connection waits on a timer, no thread).
  std::chrono::milliseconds delay{0};
  // Set: the headers go out now, then the source's data until it ends or the client goes.
  std::shared_ptr<HttpEventSource> events;

  void setHeader(std::string name, std::string value);
  void setContent(std::string content, std::string_view type);
  void redirect(std::string location);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes; set up before listen(). max_body 0: the default limit.
  void get(std::string path, HttpHandler handler);
  void post(std::string path, HttpHandler handler, std::size_t max_body = 0);
  // GET prefix/<file> answers files below folder ("..", "%" and hidden names refused).
  void mount(std::string prefix, std::filesystem::path folder);
  // Runs on every response before it goes out (security headers).
  void decorate(std::function<void(HttpResponse&)> decorator);
  // Host names answered besides the listener's own address (see HostCheck.h).
  void allowHostNames(std::vector<std::string> names);

  // Serves HTTPS only, with the PEM certificate (chain) and private key; call before
  // listen(). False, with the reason in error, when a file cannot be read or used or the
  // key does not belong to the certificate (nothing changes then).
  bool useTls(const std::filesystem::path& certificate, const std::filesystem::path& key,
              std::string& error);
  bool tls() const;

  // Binds and starts the network and worker threads; false when the address cannot be
  // bound or resolved.
  bool listen(const std::string& address, unsigned short port);
  // Closes the listener and every connection; waits for the threads.
  void stop();
  unsigned short port() const;

  struct Impl;  // HttpServer.cpp: shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::ui
