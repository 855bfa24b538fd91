/*
 * A small HTTP/1.1 server on Boost.Beast. One network thread runs the io_context for accepting,
 * reading and writing, while handlers run on a worker pool and post their HttpResponse back to the
 * connection's executor, so connection state is touched only on the network thread. Impl holds
 * routes, mounts, limits and per-address connection counts; admit counts a connection and the
 * StreamConnection destructor releases it. A StreamConnection reads a header, checks limits and
 * Host, reads the body, dispatches, writes, then reads again on keep-alive or lingers and closes;
 * a response carrying events turns it into a stream fed from an HttpEventSource. Routes, mounts,
 * TLS and host names are read without the mutex, so they are set before listen.
 */
#include "ui/HttpServer.h"

// Beast speaks std::string_view, like the rest of the code.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ui/HostCheck.h"

namespace cv::ui {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// How long a stream waiting for events stays silent before kStreamComment is written.
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kLingerTime = std::chrono::seconds(2);
// 16 << 20 is 16 MiB: the most a lingering connection reads and drops before it closes anyway.
constexpr std::size_t kLingerBytes = 16 << 20;
// A line starting with ':' is a comment that event-stream clients ignore; it only keeps bytes
// moving on an idle stream.
constexpr std::string_view kStreamComment = ": keep-alive\n\n";
// Sent without reading anything to a client over its connection limit.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
    "Retry-After: 10\r\nConnection: close\r\n\r\nToo many requests\n";

// Equal only with equal lengths; letters fold through std::tolower, so "Content-Type" matches
// "content-type".
bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and a valid escape becomes its byte, so "a+b%2Fc" gives "a
// b/c"; a '%' without two hex digits after it, as in "%zz" or "%4" at the end, is copied as it is.
std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pairs are split at '&' and the first whose decoded name matches exactly wins; "flag" with no '='
// yields an empty string, which the optional keeps apart from a missing name.
std::optional<std::string> FindParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (Decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The extension match is exact, so "APP.JS" falls back to application/octet-stream.
std::string_view ContentType(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) {
      return type;
    }
  }
  return "application/octet-stream";
}

// An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d; it is a.b.c.d.
std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Every plain-text answer ends with a newline appended here.
HttpResponse TextResponse(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.setContent(std::string(text) + "\n", "text/plain; charset=utf-8");
  return response;
}

}  // namespace

// ---- Request and response -------------------------------------------------------------

std::string HttpRequest::header(std::string_view name) const {
  // First case-insensitive match; a missing header and an empty one both give an empty string,
  // which hasHeader tells apart.
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) {
      return value;
    }
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [name](const auto& h) { return SameName(h.first, name); });
}

std::string HttpRequest::param(std::string_view name) const {
  return FindParam(query, name).value_or(std::string());
}

// Every pair in order, duplicates included; empty segments such as the middle of "a=1&&b=2" are
// skipped.
std::vector<std::pair<std::string, std::string>> HttpRequest::params() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest(query);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    out.emplace_back(Decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1)));
  }
  return out;
}

bool HttpRequest::hasParam(std::string_view name) const {
  return FindParam(query, name).has_value();
}

// Replaces the value of the first matching header in place, keeping its position and spelling;
// only a new name is appended.
void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& header : headers) {
    if (SameName(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string content, std::string_view type) {
  body = std::move(content);
  setHeader("Content-Type", std::string(type));
}

void HttpResponse::redirect(std::string location) {
  status = 302;
  setHeader("Location", std::move(location));
}

// ---- Server ---------------------------------------------------------------------------

namespace {

struct Route {
  std::string method;
  std::string path;
  HttpHandler handler;
  // A value of 0 means the server-wide limits.max_body applies, as onHeader decides.
  std::size_t max_body;
};

// A file folder served for GET requests whose path starts with prefix, tried only when no route
// matches.
struct Mount {
  std::string prefix;
  HttpHandler handler;
};

}  // namespace

// A client connection as the server keeps it (to close it at stop()).
class Connection {
 public:
  // Lets stop() close connections of either stream type through one weak list.
  virtual ~Connection() = default;
  virtual void close() = 0;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct HttpServer::Impl {
  explicit Impl(HttpLimits l) : limits(l) {}

  // Linear scan on exact method and path; the first registration of a pair wins, and the caller
  // has already cut off the query string.
  const Route* findRoute(std::string_view method, std::string_view path) const {
    for (const Route& route : routes) {
      if (route.method == method && route.path == path) {
        return &route;
      }
    }
    return nullptr;
  }

  void accept();
  void admit(tcp::socket socket);
  void release(const std::string& address);

  HttpLimits limits;
  std::vector<Route> routes;
  std::vector<Mount> mounts;
  std::function<void(HttpResponse&)> decorator;
  std::vector<std::string> host_names;
  // Answer for requests with neither a route nor a mount.
  HttpHandler not_found = [](const HttpRequest&, HttpResponse& response) {
    response = TextResponse(404, "Not Found");
  };

  // Declared before the I/O context: connections destroyed with it still count down here.
  std::mutex mutex;
  // Open connections per client address text; entries are erased at zero so the map holds only
  // live clients.
  std::map<std::string, std::size_t> per_address;      // guarded by mutex
  std::size_t open = 0;                                // guarded by mutex
  // Weak so the list never keeps a connection alive; expired entries are pruned in admit.
  std::vector<std::weak_ptr<Connection>> connections;  // guarded by mutex; for stop()

  // Concurrency hint 1: only the network thread runs this context.
  net::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  std::unique_ptr<net::thread_pool> workers;
  // Set: every connection speaks TLS (no plain HTTP on the same listener).
  std::optional<net::ssl::context> tls;
  std::thread network;
  // Atomic because port() may be read from other threads while listen and stop write it.
  std::atomic<unsigned short> bound_port{0};
};

// One client connection over a plain or a TLS stream; lives on the network thread
// (handlers run on the workers and post their response back).
template <class Stream>
class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // buffer_ gets a maximum size of header limit plus default body limit; input beyond it ends the
  // read with buffer_overflow, answered 413. The local endpoint is the address the client actually
  // reached, which HostAllowed compares against, also on a listener bound to all addresses.
  template <class... StreamArgs>
  StreamConnection(HttpServer::Impl& server, std::string remote, StreamArgs&&... stream_args)
      : server_(server),
        stream_(std::forward<StreamArgs>(stream_args)...),
        buffer_(server.limits.max_header_bytes + server.limits.max_body),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)) {
    beast::error_code error;
    const tcp::endpoint local = lowest().socket().local_endpoint(error);
    local_address_ = AddressText(local.address());
    local_port_ = local.port();
  }

  // Runs when the last pending completion drops its reference; it tells any event source the
  // connection closed and gives back the slot taken in admit.
  ~StreamConnection() override {
    if (source_) {
      source_->closed();
    }
    server_.release(remote_);
  }

  void start() {
    if constexpr (kTls) {
      // The handshake counts against the request deadline like the request itself.
      lowest().expires_after(server_.limits.request_deadline);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (error) {
                                  return self->close();
                                }
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  // closed_ turns a late handler answer into a no-op; clearing waiting_ makes a pending keep-alive
  // timer or resume do nothing.
  void close() override {
    closed_ = true;
    timer_.cancel();
    waiting_ = false;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // The route is unknown until the header is read, so the parser admits the largest body any route
  // allows; the actual route's limit is checked against Content-Length in onHeader.
  std::size_t largestBody() const {
    std::size_t largest = server_.limits.max_body;
    for (const Route& route : server_.routes) {
      largest = std::max(largest, route.max_body);
    }
    return largest;
  }

  void readRequest() {
    // A fresh parser per request; bytes of a pipelined next request stay in buffer_.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
    parser_->body_limit(largestBody());
    // One deadline from the first byte of the request (or the idle keep-alive) to its end.
    lowest().expires_after(server_.limits.request_deadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](
                                beast::error_code error, std::size_t) { self->onHeader(error); });
  }

  void onHeader(beast::error_code error) {
    if (error) {
      return readFailed(error);
    }
    const auto& request = parser_->get();
    const HttpLimits& limits = server_.limits;
    // The target alone longer than max_header_line answers 414.
    if (request.target().size() > limits.max_header_line) {
      return refuse(414, "URI Too Long");
    }
    std::size_t lines = 0;
    for (const auto& field : request) {
      if (++lines > limits.max_header_lines ||
          field.name_string().size() + 2 + field.value().size() > limits.max_header_line) {
        return refuse(431, "Request Header Fields Too Large");
      }
    }
    // Checked before any body is read; a missing Host header gives an empty value, which
    // HostAllowed refuses.
    if (!HostAllowed(request[http::field::host], local_address_, local_port_, server_.host_names)) {
      return refuse(421, "Misdirected Request: this server answers only for its own address");
    }
    // Only Content-Length bodies are taken, so the size can be checked before reading.
    if (parser_->chunked()) {
      return refuse(411, "Length Required");
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    route_ = server_.findRoute(request.method_string(), path);
    handler_ = route_ ? &route_->handler : nullptr;
    // Mounts serve only GET; any other method on an unrouted path reaches not_found.
    if (!handler_ && request.method() == http::verb::get) {
      for (const Mount& mount : server_.mounts) {
        if (path.starts_with(mount.prefix)) {
          handler_ = &mount.handler;
          break;
        }
      }
    }
    const std::size_t max_body =
        route_ && route_->max_body != 0 ? route_->max_body : limits.max_body;
    // A request without Content-Length counts as 0 here.
    if (parser_->content_length().value_or(0) > max_body) {
      return refuse(413, "Payload Too Large");
    }
    // Already complete when there is no body to read.
    if (parser_->is_done()) {
      return dispatch();
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) {
                         return self->readFailed(error);
                       }
                       self->dispatch();
                     });
  }

  void readFailed(beast::error_code error) {
    if (error == http::error::header_limit) {
      return refuse(431, "Request Header Fields Too Large");
    }
    if (error == http::error::body_limit || error == http::error::buffer_overflow) {
      return refuse(413, "Payload Too Large");
    }
    // Other parse errors of the HTTP category answer 400; end_of_stream and partial_message mean
    // the client closed, so the connection only closes.
    if (error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
      return refuse(400, "Bad Request");
    }
    close();  // the client went away or missed the deadline
  }

  // A refusal of the server itself; the rest of the request is never read.
  void refuse(int status, std::string_view text) {
    // The unread rest of the request would otherwise be parsed as the next one, so the connection
    // closes after the answer.
    keep_alive_ = false;
    respond(TextResponse(status, text));
  }

  void dispatch() {
    // Handler time does not count against the deadline; write() sets it again.
    lowest().expires_never();
    auto& message = parser_->get();
    keep_alive_ = message.keep_alive();
    HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
      request.query = std::string(target.substr(mark + 1));
    }
    request.headers.reserve(16);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote_address = remote_;
    // The pointer leads into Impl's routes, mounts or not_found, which live as long as the server.
    const HttpHandler* handler = handler_ ? handler_ : &server_.not_found;
    net::post(*server_.workers, [self = this->shared_from_this(), handler,
                                 request = std::move(request)]() mutable {
      HttpResponse response;
      try {
        (*handler)(request, response);
      } catch (const std::exception&) {
        response = TextResponse(500, "Internal Server Error");
      }
      // Posted back so respond and all connection state run on the network thread only.
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->respond(std::move(response));
      });
    });
  }

  void respond(HttpResponse response) {
    if (closed_) {
      return;  // the answer of a handler that outlived its connection
    }
    // The decorator sees every answer, refusals and 500s included.
    if (server_.decorator) {
      server_.decorator(response);
    }
    // A delayed answer waits on timer_; if close cancels it, the wait fails and nothing is sent.
    if (response.delay.count() > 0) {
      const auto delay = response.delay;
      timer_.expires_after(delay);
      timer_.async_wait([self = this->shared_from_this(),
                         response = std::move(response)](beast::error_code error) mutable {
        if (!error) {
          self->send(std::move(response));
        }
      });
      return;
    }
    send(std::move(response));
  }

  void send(HttpResponse response) {
    // The handler's headers go out as given, then Content-Length and Connection are added by the
    // server.
    const auto status = static_cast<http::status>(response.status);
    out_ = "HTTP/1.1 " + std::to_string(response.status) + " " +
           std::string(http::obsolete_reason(status)) + "\r\n";
    for (const auto& [name, value] : response.headers) {
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += "\r\n";
    }
    // An event stream has no length, so it ends only by closing; the source is kept and pulled
    // from onWritten.
    if (response.events) {
      source_ = std::move(response.events);
      keep_alive_ = false;
      out_ += "Connection: close\r\n\r\n";
    } else {
      out_ += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      out_ += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
      out_ += response.body;
    }
    write();
  }

  void write() {
    // A client that does not read the answer is dropped after request_deadline.
    lowest().expires_after(server_.limits.request_deadline);
    net::async_write(stream_, net::buffer(out_),
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       self->onWritten(error);
                     });
  }

  void onWritten(beast::error_code error) {
    if (error) {
      return close();
    }
    lowest().expires_never();
    if (source_) {
      // Only one watching read is started per connection.
      if (!watching_) {
        watching_ = true;
        watchClose();
      }
      return pull();
    }
    // Next request on the same connection; pipelined bytes already in buffer_ are parsed first.
    if (keep_alive_) {
      return readRequest();
    }
    // Closing while the client still sends would reset the connection and could wipe the
    // answer before the client reads it: stop sending, read and drop a little, then close.
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(kLingerTime);
    drain(0);
  }

  // Ends after kLingerBytes are dropped, when the client closes (the read fails), or when the
  // kLingerTime deadline set in onWritten expires.
  void drain(std::size_t dropped) {
    if (dropped >= kLingerBytes) {
      return close();
    }
    stream_.async_read_some(net::buffer(probe_), [self = this->shared_from_this(), dropped](
                                                     beast::error_code error, std::size_t size) {
      if (error) {
        return self->close();
      }
      self->drain(dropped + size);
    });
  }

  // A stream only writes; a read that ends tells that the client has gone.
  void watchClose() {
    // Anything the client sends is dropped; end of file or any error closes the stream.
    stream_.async_read_some(net::buffer(probe_), [self = this->shared_from_this()](
                                                     beast::error_code error, std::size_t) {
      if (error) {
        return self->close();
      }
      self->watchClose();
    });
  }

  // take returning false ends the stream. Data goes out and, once written, onWritten pulls again;
  // with none, the connection waits for onReady or for kStreamKeepAlive, whichever comes first.
  void pull() {
    if (closed_) {
      return;
    }
    out_.clear();
    if (!source_->take(out_)) {
      return close();
    }
    if (!out_.empty()) {
      return write();
    }
    waiting_ = true;
    // The callback holds only a weak pointer, so the source does not keep a gone connection alive,
    // and it posts resume to the network thread whatever thread calls it.
    source_->onReady([weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) {
        net::post(self->stream_.get_executor(), [self] { self->resume(); });
      }
    });
    timer_.expires_after(kStreamKeepAlive);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code error) {
      // waiting_ is already false if resume or close came first.
      if (error || !self->waiting_) {
        return;
      }
      self->waiting_ = false;
      // The comment is written like data, and its completion pulls again.
      self->out_ = kStreamComment;
      self->write();
    });
  }

  void resume() {
    if (!waiting_) {
      return;  // a write is under way; the next pull finds the data
    }
    waiting_ = false;
    timer_.cancel();
    pull();
  }

  HttpServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  net::steady_timer timer_;  // delayed answers; the keep-alive comment of streams
  std::string remote_;
  std::string local_address_;
  unsigned short local_port_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  const HttpHandler* handler_ = nullptr;
  bool keep_alive_ = false;
  std::string out_;
  // Set for an event-stream response; the destructor tells it the connection closed.
  std::shared_ptr<HttpEventSource> source_;
  bool waiting_ = false;
  bool watching_ = false;
  bool closed_ = false;
  std::array<char, 4096> probe_{};  // reads that are dropped
};

// operation_aborted comes from stop closing the acceptor; other errors retry after kAcceptRetry.
void HttpServer::Impl::accept() {
  acceptor->async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor->is_open()) {
      return;
    }
    if (error) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      accept_retry->expires_after(kAcceptRetry);
      accept_retry->async_wait([this](beast::error_code wait) {
        if (!wait) {
          accept();
        }
      });
      return;
    }
    admit(std::move(socket));
    // Accepting continues right after each admitted connection.
    accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  beast::error_code error;
  // Fails when the client is already gone; the socket then closes as it goes out of scope.
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) {
    return;
  }
  std::string address = AddressText(remote.address());
  {
    std::lock_guard lock(mutex);
    // operator[] creates a 0 entry for a new address; a refused first connection erases it again.
    std::size_t& mine = per_address[address];
    if (mine >= limits.per_address || open >= limits.total) {
      if (mine == 0) {
        per_address.erase(address);
      }
      // A TLS client would not understand the plain answer: it only sees the close.
      if (!tls) {
        // One non-blocking write so a slow client cannot stall the accept loop; a short write is
        // not retried.
        socket.non_blocking(true, error);
        socket.write_some(net::buffer(kBusyAnswer), error);
      }
      socket.close(error);
      return;
    }
    // Counted before the connection exists; its destructor releases the slot, so each admitted
    // socket is counted once.
    ++mine;
    ++open;
  }
  std::shared_ptr<Connection> connection;
  if (tls) {
    auto tls_connection = std::make_shared<StreamConnection<TlsStream>>(*this, std::move(address),
                                                                        std::move(socket), *tls);
    tls_connection->start();
    connection = std::move(tls_connection);
  } else {
    auto plain_connection = std::make_shared<StreamConnection<PlainStream>>(
        *this, std::move(address), std::move(socket));
    plain_connection->start();
    connection = std::move(plain_connection);
  }
  {
    std::lock_guard lock(mutex);
    // Expired entries are swept only when the list reaches twice the total limit, so the sweep
    // stays rare.
    if (connections.size() >= 2 * limits.total) {
      std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    }
    connections.push_back(std::move(connection));
  }
}

void HttpServer::Impl::release(const std::string& address) {
  std::lock_guard lock(mutex);
  const auto found = per_address.find(address);
  if (found != per_address.end() && --found->second == 0) {
    per_address.erase(found);
  }
  --open;
}

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(std::string path, HttpHandler handler) {
  impl_->routes.push_back({"GET", std::move(path), std::move(handler), 0});
}

// A max_body of 0 falls back to limits.max_body.
void HttpServer::post(std::string path, HttpHandler handler, std::size_t max_body) {
  impl_->routes.push_back({"POST", std::move(path), std::move(handler), max_body});
}

void HttpServer::mount(std::string prefix, std::filesystem::path folder) {
  if (!prefix.ends_with('/')) {
    prefix += '/';
  }
  // With prefix "/static", the prefix becomes "/static/" and skip is 8, so a request for
  // "/static/app.js" reads folder/"app.js".
  const std::size_t skip = prefix.size();
  impl_->mounts.push_back(
      {std::move(prefix),
       [folder = std::move(folder), skip](const HttpRequest& request, HttpResponse& response) {
         const std::string_view name = std::string_view(request.path).substr(skip);
         // The path is not percent-decoded, so '%' is refused outright, as are "..", backslashes,
         // NUL, a leading '/' and any segment starting with '.'.
         const bool safe = !name.empty() && name.find("..") == std::string_view::npos &&
                           name.find('%') == std::string_view::npos &&
                           name.find('\\') == std::string_view::npos &&
                           name.find('\0') == std::string_view::npos && !name.starts_with('/') &&
                           !name.starts_with('.') && name.find("/.") == std::string_view::npos;
         const std::filesystem::path file = folder / name;
         std::error_code error;
         if (!safe || !std::filesystem::is_regular_file(file, error)) {
           response = TextResponse(404, "Not Found");
           return;
         }
         std::ifstream in(file, std::ios::binary);
         // The whole file is read into memory for each request.
         std::string content((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
         response.setContent(std::move(content), ContentType(file));
       }});
}

bool HttpServer::useTls(const std::filesystem::path& certificate, const std::filesystem::path& key,
                        std::string& error) {
  net::ssl::context context(net::ssl::context::tls_server);
  beast::error_code failure;
  // Leaves TLS 1.2 and newer: SSLv2, SSLv3, TLS 1.0 and 1.1 are switched off.
  context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                          net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
                      failure);
  context.use_certificate_chain_file(certificate.string(), failure);
  if (failure) {
    error = "certificate " + certificate.string() + ": " + failure.message();
    return false;
  }
  context.use_private_key_file(key.string(), net::ssl::context::pem, failure);
  if (failure) {
    error = "key " + key.string() + ": " + failure.message();
    return false;
  }
  // Fails when the key does not match the certificate's public key.
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    error = "key " + key.string() + " does not belong to certificate " + certificate.string();
    return false;
  }
  // Stored only when every step succeeded; admit reads it, so it is set before listen.
  impl_->tls.emplace(std::move(context));
  return true;
}

bool HttpServer::tls() const { return impl_->tls.has_value(); }

void HttpServer::decorate(std::function<void(HttpResponse&)> decorator) {
  impl_->decorator = std::move(decorator);
}

void HttpServer::allowHostNames(std::vector<std::string> names) {
  // HostAllowed compares these as stored, so they are expected lower-cased, as ParseHostNames
  // gives them.
  impl_->host_names = std::move(names);
}

bool HttpServer::listen(const std::string& address, unsigned short port) {
  Impl& impl = *impl_;
  beast::error_code error;
  // A literal address is used as is; anything else is resolved and the first result taken.
  net::ip::address ip = net::ip::make_address(address, error);
  if (error) {
    tcp::resolver resolver(impl.io);
    const auto found = resolver.resolve(address, std::to_string(port), error);
    if (error || found.empty()) {
      return false;
    }
    ip = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(impl.io);
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // reuse_address lets the port be bound again while earlier connections on it linger in
    // TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true), error);
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(net::socket_base::max_listen_connections, error);
  }
  if (error) {
    return false;
  }
  // Read back so a requested port 0 reports the port the system chose.
  impl.bound_port = acceptor.local_endpoint(error).port();
  impl.acceptor.emplace(std::move(acceptor));
  impl.accept_retry.emplace(impl.io);
  impl.workers = std::make_unique<net::thread_pool>(static_cast<std::size_t>(impl.limits.workers));
  impl.accept();
  // Started last, once the acceptor, retry timer and workers exist; impl outlives the thread
  // because the destructor calls stop, which joins it.
  impl.network = std::thread([&impl] { impl.io.run(); });
  return true;
}

void HttpServer::stop() {
  Impl& impl = *impl_;
  // Nothing to do before listen or after an earlier stop.
  if (!impl.network.joinable()) {
    return;
  }
  std::promise<void> closed;
  std::future<void> done = closed.get_future();
  // Closing runs on the network thread so it never races a completion handler; connections are
  // copied out under the lock and closed outside it, since a destroyed connection takes the mutex
  // in release.
  net::post(impl.io, [&impl, &closed] {
    beast::error_code ignored;
    impl.acceptor->close(ignored);
    impl.accept_retry->cancel();
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(impl.mutex);
      for (const auto& weak : impl.connections) {
        if (auto connection = weak.lock()) {
          live.push_back(std::move(connection));
        }
      }
    }
    for (const auto& connection : live) {
      connection->close();
    }
    closed.set_value();
  });
  done.wait();
  impl.workers->join();  // handlers end: the owner makes them stop waiting first
  // The closed connections finish their last completions and go; bounded, in case one
  // still waits for a write to time out.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(impl.mutex);
      if (impl.open == 0) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stops whatever completions remain so the join cannot hang.
  impl.io.stop();
  impl.network.join();
  // port() reports 0 once stopped.
  impl.bound_port = 0;
}

unsigned short HttpServer::port() const { return impl_->bound_port.load(); }

}  // namespace cv::ui
