/*
 * Runs the web administration on HttpServer. The gateway list view, the settings toggles, the
 * trace and the dialogs belong to the main thread, and HTTP handlers reach them only through
 * onMain, which posts work to the main loop and waits up to 30 s. Browsers receive changes as
 * Server-Sent Events: a 200 ms main-loop timer sends the view's collected row changes, while
 * trace, menu, notice and pane updates are broadcast as they happen. A login is throttled per
 * address and creates a cookie session with its own CSRF token, and every change checks the
 * session, the origin and the token. start sets everything up, and stop tears it down once.
 */
#include "ui/WebAdmin.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "app/LayoutSettings.h"
#include "service/channels/ChannelModel.h"
#include "ui/AdminPassword.h"
#include "ui/COstraRedeZidadorView.h"
#include "ui/HostCheck.h"
#include "ui/HttpServer.h"
#include "ui/LoginThrottle.h"
#include "ui/RemoteTool.h"

namespace cv::ui {

namespace {

using json = nlohmann::json;
using Clock_ = std::chrono::steady_clock;

// Period of the main-loop timer that sends collected row changes, so many changes within one
// period become a single event.
constexpr auto kFlushPeriod = std::chrono::milliseconds(200);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A session idle this long is erased when it is next looked up; apart from that, only eviction at
// kMaxSessions removes sessions.
constexpr auto kSessionIdle = std::chrono::hours(12);
// How long an HTTP worker waits in onMain before it answers 503.
constexpr auto kMainThreadWait = std::chrono::seconds(30);
// When this many sessions exist, a new login evicts the least recently used one.
constexpr std::size_t kMaxSessions = 64;
// Per client: a stream whose queue reaches this many events is ended rather than grown.
constexpr std::size_t kMaxQueuedEvents = 2000;
constexpr std::size_t kKeptNotices = 20;
// Passed as the body limit of the login route, in place of the server's default.
constexpr std::size_t kLoginBodyLimit = 4 * 1024;
// Delay put on a 429 answer.
constexpr auto kBusyLoginDelay = std::chrono::seconds(1);
constexpr const char* kCookieName = "cvsession";
constexpr const char* kSetPasswordHint = "callvane --set-admin-password";

// 32 bytes from OpenSSL's generator, written as 64 lowercase hex characters, high nibble first. It
// is used for both session ids and CSRF tokens. It throws when the generator reports failure.
std::string RandomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Splits the Cookie header at ';', strips leading spaces from each part and returns the value of
// the first part whose name matches exactly. Example: "a=1; cvsession=xy" with name cvsession
// gives "xy". "cvsessionX=1" does not match, because the character after the name must be '='. The
// result is empty when the header is missing, the cookie is missing or its value is empty.
std::string CookieValue(const HttpRequest& request, std::string_view name) {
  const std::string header = request.header("Cookie");
  std::string_view rest(header);
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!part.empty() && part.front() == ' ') {
      part.remove_prefix(1);
    }
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

// Every JSON answer is marked no-store. Invalid UTF-8 in strings is replaced during dump instead
// of making it throw.
void SendJson(HttpResponse& response, const json& body, int status = 200) {
  response.status = status;
  response.setHeader("Cache-Control", "no-store");
  response.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
}

// A row as pages receive it: u is the uid, c the cells, n whether the row is new.
json RowJson(const SGatewayRow& row) {
  return json{{"u", row.uid}, {"c", row.cells}, {"n", row.is_new}};
}

// Collects the unsigned integers in body.rows and skips every other element. A missing rows key, a
// non-array rows or a non-object body gives an empty list, which the actions receive as is.
std::vector<std::uint64_t> RowIds(const json& body) {
  std::vector<std::uint64_t> ids;
  if (body.contains("rows") && body["rows"].is_array()) {
    for (const json& id : body["rows"]) {
      if (id.is_number_unsigned()) {
        ids.push_back(id.get<std::uint64_t>());
      }
    }
  }
  return ids;
}

// One browser's event stream: events wait here until the HTTP server's network thread takes
// them; the hub pushes from any thread.
class SseClient final : public HttpEventSource {
 public:
  // gone is called from closed(), once the connection has ended; the hub supplies a callback that
  // removes this client from its list.
  explicit SseClient(std::function<void(const SseClient*)> gone) : gone_(std::move(gone)) {}

  // One event string is shared by every client. A waiting connection is woken once: wake_ is moved
  // out under the lock and called only after the lock is released, so the callback never runs
  // while mutex_ is held.
  void push(std::shared_ptr<const std::string> event) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (events_.size() >= kMaxQueuedEvents) {
        // The event that finds the queue full is dropped. take then returns false, which ends the
        // stream.
        ended_ = true;  // a reader that cannot keep up reconnects and gets a fresh state
      } else {
        events_.push_back(std::move(event));
      }
      wake.swap(wake_);
    }
    if (wake) {
      wake();
    }
  }
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      wake.swap(wake_);
    }
    if (wake) {
      wake();
    }
  }

  // Once the stream has ended, take returns false even with events still queued, and those events
  // are never sent. Otherwise it drains every queued event into out, in order.
  bool take(std::string& out) override {
    std::lock_guard lock(mutex_);
    if (ended_) {
      return false;
    }
    for (const auto& event : events_) {
      out += *event;
    }
    events_.clear();
    return true;
  }
  // Stores wake only when nothing is pending. With queued events or an ended stream, wake is
  // called at once, outside the lock. A second call replaces a wake stored earlier.
  void onReady(std::function<void()> wake) override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_ && events_.empty()) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }
  void closed() override { gone_(this); }

 private:
  std::function<void(const SseClient*)> gone_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> events_;  // guarded by mutex_
  bool ended_ = false;                                     // guarded by mutex_
  std::function<void()> wake_;                             // guarded by mutex_
};

// Holds the open event streams and fans each serialised event out to all of them; any thread may
// add, remove or broadcast.
class EventHub {
 public:
  void add(std::shared_ptr<SseClient> client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
  }
  void remove(const SseClient* client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [&](const auto& c) { return c.get() == client; });
  }
  // Serialises once into an SSE frame ("event:" line, "data:" line, blank line) that every client
  // shares. With no client connected, nothing is built.
  void broadcast(std::string_view name, const json& data) {
    if (size() == 0) {
      return;
    }
    auto event = std::make_shared<const std::string>(
        "event: " + std::string(name) +
        "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
    for (const auto& client : snapshot()) {
      client->push(event);
    }
  }
  // Ends every stream. Clients stay in the list until their connections report closed and remove
  // them.
  void closeAll() {
    for (const auto& client : snapshot()) {
      client->close();
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  // Pushing wakes a connection, which may end there and remove its client: never under
  // mutex_.
  std::vector<std::shared_ptr<SseClient>> snapshot() const {
    std::lock_guard lock(mutex_);
    return clients_;
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SseClient>> clients_;
};

// csrf must equal the X-CSRF-Token header of each change. last_use is renewed on every successful
// lookup, and it drives both idle expiry and eviction.
struct Session {
  std::string csrf;
  Clock_::time_point last_use;
};

}  // namespace

// State shared by WebAdmin, the HTTP worker threads and the main loop; each section below says
// which thread runs it.
struct WebAdmin::Impl {
  // Receives channel events on whichever thread raises them and posts each one to the view on the
  // main thread. String views are copied into strings first, because the posted work runs later.
  // Events the view has no handler for are ignored.
  class ViewEvents final : public channels::IChannelEvents {
   public:
    explicit ViewEvents(Impl& impl) : impl_(impl) {}
    void serverStartResult(int, int) override {}
    void gatewayAppeared(std::string_view serial) override {
      impl_.postToView(
          [s = std::string(serial)](COstraRedeZidadorView& v) { v.OnGatewayAppeared(s); });
    }
    void gatewayDown(std::string_view serial) override {
      impl_.postToView([s = std::string(serial)](COstraRedeZidadorView& v) { v.OnGatewayDown(s); });
    }
    void channelRefresh(const channels::CViewRefreshObj& gateway) override {
      impl_.postToView([g = gateway](COstraRedeZidadorView& v) { v.OnChannelRefresh(g); });
    }
    void carrierRefresh(const channels::CLainRefreshObj&) override {}
    void gatewayBad(std::string_view serial) override {
      impl_.postToView([s = std::string(serial)](COstraRedeZidadorView& v) { v.OnMsgGWBad(s); });
    }
    void reduceRequest(std::string_view serial, double percent) override {
      impl_.postToView([s = std::string(serial), percent](COstraRedeZidadorView& v) {
        v.OnReduceRequest(s, percent);
      });
    }
    void restoreRequest(std::string_view serial) override {
      impl_.postToView(
          [s = std::string(serial)](COstraRedeZidadorView& v) { v.OnRestoreRequest(s); });
    }
    void voipProfileAppeared(std::string_view) override {}
    void alarmRequest(const channels::SAlarmRecord&) override {}

   private:
    Impl& impl_;
  };

  // Members are built in declaration order, so links is set before view reads settings from it.
  // The ACD thresholds and database parameters are taken from settings only here. panes starts as
  // three empty status texts.
  explicit Impl(WebAdminLinks l)
      : links(std::move(l)),
        view(SViewLinks{.database = app::RoutingDatabaseParams(links.settings),
                        .store = links.store,
                        .model = links.model,
                        .known_gateways = links.known_gateways,
                        .clock = links.clock,
                        .logger = links.logger,
                        .acd_first_low = static_cast<std::uint32_t>(links.settings.AcdFirstLow),
                        .acd_first_high = static_cast<std::uint32_t>(links.settings.AcdFirstHigh),
                        .acd_second_high = static_cast<std::uint32_t>(links.settings.AcdSecondHigh),
                        .gateways_changed = links.gateways_changed}),
        events(*this),
        alive(std::make_shared<std::atomic<bool>>(true)),
        panes{"", "", ""} {}

  // ---- Main thread ----------------------------------------------------------------------

  template <class Work>
  void postToMain(Work work) {
    // alive is tested when the work runs, not when it is posted, so work still queued after stop
    // or destruction does nothing. The flag is a shared_ptr copied into the work, so it outlives
    // Impl.
    asio::post(links.main_loop, [alive = alive, work = std::move(work)]() mutable {
      if (alive->load()) {
        work();
      }
    });
  }
  template <class Work>
  void postToView(Work work) {
    postToMain([this, work = std::move(work)]() mutable { work(view); });
  }

  // Runs work on the main thread and waits for its answer (nothing when stopping).
  std::optional<json> onMain(std::function<json()> work) {
    // Already on the main thread: work runs directly, because posting it and then waiting would
    // wait on itself.
    if (links.main_loop.get_executor().running_in_this_thread()) {
      return work();
    }
    // The promise is shared, so the posted work can still set it after this caller has given up
    // and returned.
    auto promise = std::make_shared<std::promise<json>>();
    std::future<json> answer = promise->get_future();
    postToMain([promise, work = std::move(work)] {
      // An exception from work reaches the waiting caller through answer.get().
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    const auto deadline = Clock_::now() + kMainThreadWait;
    // Polls every 100 ms, so a stop is noticed without waiting out the 30 s. When alive is false
    // the posted work never runs, and this ends at the deadline with nullopt.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopping.load() || Clock_::now() > deadline) {
        return std::nullopt;
      }
    }
    return answer.get();
  }

  // Combines the fixed column definitions (key, alignment) with the stored label, width and order,
  // matched by index. The layout name must be known, because the lookup result is dereferenced
  // without a check.
  json columnsJson() const {
    const app::SWindowLayout* layout = app::FindListLayout("CallsListViewColumnWidth");
    const auto stored =
        app::LoadListLayout(links.store, *layout, GatewayColumnDefs(), kGatewayWidthLimits);
    json columns = json::array();
    const auto defs = GatewayColumns();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const char* align = defs[i].align == ColumnAlign::Right    ? "right"
                          : defs[i].align == ColumnAlign::Centre ? "center"
                                                                 : "left";
      columns.push_back({{"key", defs[i].def.key},
                         {"label", stored[i].label},
                         {"width", stored[i].width},
                         {"order", stored[i].order},
                         {"align", align}});
    }
    return columns;
  }

  // id is the toggle's enum value as an int, which /api/toggle sends back.
  json menuJson() const {
    json toggles = json::array();
    for (const app::SToggleInfo& info : app::SettingsToggles()) {
      toggles.push_back({{"id", static_cast<int>(info.toggle)},
                         {"text", info.menu_text},
                         {"checked", app::IsToggleChecked(links.settings, info.toggle)},
                         {"enabled", app::IsToggleEnabled(links.settings, info.toggle)}});
    }
    return toggles;
  }

  // null until the view has a summary.
  json summaryJson() const {
    if (!view.summary()) {
      return nullptr;
    }
    const SSummary& s = *view.summary();
    return json{{"free", s.free_channels}, {"active", s.active_calls}, {"max", s.maximum_ctrls}};
  }

  json orderJson() const {
    json order = json::array();
    for (const SGatewayRow& row : view.rows()) {
      order.push_back(row.uid);
    }
    return order;
  }

  // The full state a page starts from, sent first on every event stream. It runs on the main
  // thread because it reads the view and panes.
  json stateJson() {
    json rows = json::array();
    for (const SGatewayRow& row : view.rows()) {
      rows.push_back(RowJson(row));
    }
    const app::TraceSnapshot trace = links.trace.snapshot();
    json lines = json::array();
    for (const app::TraceEntry& line : trace.lines) {
      lines.push_back({{"id", line.id}, {"t", line.text}});
    }
    const SSortState sort = view.sortState();
    return json{
        {"columns", columnsJson()},
        {"sort", {{"column", sort.column}, {"ascending", sort.ascending}}},
        {"rows", std::move(rows)},
        {"summary", summaryJson()},
        {"menu", menuJson()},
        {"panes", panes},
        {"notices", noticesJson()},
        {"acd",
         {{"firstLow", view.links().acd_first_low},
          {"firstHigh", view.links().acd_first_high},
          {"secondHigh", view.links().acd_second_high}}},
        {"trace",
         {{"lines", std::move(lines)}, {"stopped", trace.stopped}, {"filter", trace.filter}}}};
  }

  // Takes the view's collected changes; when nobody listens they are simply dropped, not kept.
  // Without an order change, only the changed rows are sent, and rows whose uid no longer exists
  // are skipped. An order change sends the whole list, the order and the sort. Either way, pages
  // get one rows event.
  void flush() {
    COstraRedeZidadorView::SChanges changes = view.TakeChanges();
    if (!changes.any() || hub.size() == 0) {
      return;
    }
    json data;
    if (!changes.rows.empty() && !changes.order) {
      json rows = json::array();
      for (const std::uint64_t uid : changes.rows) {
        if (const SGatewayRow* row = view.FindRow(uid)) {
          rows.push_back(RowJson(*row));
        }
      }
      data["rows"] = std::move(rows);
    }
    if (changes.order) {
      // A new or removed row, or a new order: the whole list, so no viewer misses a row.
      json rows = json::array();
      for (const SGatewayRow& row : view.rows()) {
        rows.push_back(RowJson(row));
      }
      data["rows"] = std::move(rows);
      data["order"] = orderJson();
      const SSortState sort = view.sortState();
      data["sort"] = {{"column", sort.column}, {"ascending", sort.ascending}};
    }
    // A new order can change the counts as well, so the summary goes along with it.
    if (changes.summary || changes.order) {
      data["summary"] = summaryJson();
    }
    hub.broadcast("rows", data);
  }

  // Rearms itself after each tick and stops on cancel, on stop or once alive is false. It runs on
  // the main loop, so flush touches the view from the thread that owns it.
  void armFlush() {
    flush_timer->expires_after(kFlushPeriod);
    flush_timer->async_wait([this, alive = alive](const asio::error_code& error) {
      if (error || !alive->load() || stopping.load()) {
        return;
      }
      flush();
      armFlush();
    });
  }

  // ---- HTTP threads -----------------------------------------------------------------------

  // The session of the request's cookie (its last use renewed), or nothing.
  std::optional<Session> session(const HttpRequest& request) {
    // Returns a copy of the session, so callers use it after the lock is released. An expired
    // session is erased during the lookup that finds it.
    const std::string id = CookieValue(request, kCookieName);
    if (id.empty()) {
      return std::nullopt;
    }
    std::lock_guard lock(sessions_mutex);
    const auto found = sessions.find(id);
    if (found == sessions.end()) {
      return std::nullopt;
    }
    if (Clock_::now() - found->second.last_use > kSessionIdle) {
      sessions.erase(found);
      return std::nullopt;
    }
    found->second.last_use = Clock_::now();
    return found->second;
  }

  // Changes need the same origin and the session's CSRF token.
  bool sameOrigin(const HttpRequest& request) const {
    const std::string expected =
        std::string(server.tls() ? "https://" : "http://") + request.header("Host");
    if (request.hasHeader("Origin")) {
      return request.header("Origin") == expected;
    }
    const std::string referer = request.header("Referer");
    return referer.starts_with(expected + "/");
  }

  void login(const HttpRequest& request, HttpResponse& response) {
    if (!sameOrigin(request)) {
      SendJson(response, {{"error", "forbidden"}}, 403);
      return;
    }
    // Parses without throwing. A malformed body or a missing or non-string password leaves
    // password empty, and that goes through the throttle and the check like any wrong password.
    json body = json::parse(request.body, nullptr, false);
    const std::string password =
        body.is_object() && body.contains("password") && body["password"].is_string()
            ? body["password"].get<std::string>()
            : std::string();
    const auto stored = links.store.getString(app::kSettingsSection, kAdminPasswordKey);
    // With no stored password, nobody can log in, and the throttle is left untouched.
    if (!stored || stored->empty()) {
      SendJson(response, {{"error", "not set"}, {"how", kSetPasswordHint}}, 403);
      return;
    }
    // One attempt per client address at a time; each failure in a row doubles the delay
    // of the answer (up to 16 s). The delay is the server's timer: no thread waits for it.
    if (!login_throttle.begin(request.remote_address, Clock_::now())) {
      response.setHeader("Retry-After", "1");
      SendJson(response, {{"error", "too many attempts"}}, 429);
      response.delay = kBusyLoginDelay;  // a client that asks again at once is slowed down
      return;
    }
    const bool right = VerifyAdminPassword(password, *stored);
    // finish runs before the answer is built, so a failure's block starts now and the same delay
    // is put on the response. A success clears the address's failures.
    const auto delay = login_throttle.finish(request.remote_address, right, Clock_::now());
    if (!right) {
      links.logger.log("[DBG] Web administration: login failed");
      SendJson(response, {{"error", "wrong password"}}, 401);
      response.delay = delay;
      return;
    }
    // The cookie id and the CSRF token are separate random values: the id travels only in the
    // HttpOnly cookie, and the token only in the JSON body.
    const std::string id = RandomToken();
    Session created{RandomToken(), Clock_::now()};
    {
      std::lock_guard sessions_lock(sessions_mutex);
      // The old session of this browser ends: every login gets a new id.
      sessions.erase(CookieValue(request, kCookieName));
      // Evicts the session with the oldest last_use. The browser's own old session was erased just
      // before, so it does not count here.
      if (sessions.size() >= kMaxSessions) {
        sessions.erase(std::min_element(
            sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; }));
      }
      sessions.emplace(id, created);
    }
    // Secure is added only when serving HTTPS, because a browser would not keep a Secure cookie
    // received over plain HTTP.
    response.setHeader("Set-Cookie", std::string(kCookieName) + "=" + id +
                                         "; Path=/; HttpOnly; SameSite=Strict" +
                                         (server.tls() ? "; Secure" : ""));
    SendJson(response, {{"csrf", created.csrf}});
  }

  // No session, origin or token check is made: this only erases the cookie's session, if there is
  // one, and expires the cookie.
  void logout(const HttpRequest& request, HttpResponse& response) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(CookieValue(request, kCookieName));
    response.setHeader("Set-Cookie", std::string(kCookieName) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                         (server.tls() ? "; Secure" : ""));
    SendJson(response, {{"ok", true}});
  }

  using Action = std::function<json(const json& body)>;

  // A change: session, origin and CSRF token checked here; the work runs on the main thread.
  void change(const HttpRequest& request, HttpResponse& response, const Action& action) {
    const std::optional<Session> current = session(request);
    if (!current) {
      SendJson(response, {{"error", "login required"}}, 401);
      return;
    }
    if (!sameOrigin(request) || request.header("X-CSRF-Token") != current->csrf) {
      SendJson(response, {{"error", "forbidden"}}, 403);
      return;
    }
    // A missing or malformed body becomes an empty object, so actions read their defaults through
    // value().
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
      body = json::object();
    }
    // The action's result becomes status 200, or 400 when it contains an error key.
    answer(response, onMain([&action, &body] { return action(body); }));
  }

  void read(const HttpRequest& request, HttpResponse& response, const std::function<json()>& work) {
    if (!session(request)) {
      SendJson(response, {{"error", "login required"}}, 401);
      return;
    }
    answer(response, onMain(work));
  }

  // nullopt means onMain gave up, because of stopping or 30 s without an answer.
  static void answer(HttpResponse& response, const std::optional<json>& result) {
    if (!result) {
      SendJson(response, {{"error", "the server is closing"}}, 503);
    } else {
      SendJson(response, *result, result->contains("error") ? 400 : 200);
    }
  }

  void events_stream(const HttpRequest& request, HttpResponse& response) {
    if (!session(request)) {
      SendJson(response, {{"error", "login required"}}, 401);
      return;
    }
    // The callback runs when the connection closes, through SseClient::closed.
    auto client = std::make_shared<SseClient>([this](const SseClient* gone) { hub.remove(gone); });
    // The initial state is queued and the client is added to the hub in one main-thread step. Row
    // changes are flushed on the main thread too, so none can fall between the snapshot and the
    // subscription.
    const auto registered = onMain([this, client] {
      client->push(std::make_shared<const std::string>(
          "event: state\ndata: " +
          stateJson().dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n"));
      hub.add(client);
      return json::object();
    });
    // If registration fails, the client was never added, so there is nothing in the hub to remove.
    if (!registered) {
      SendJson(response, {{"error", "the server is closing"}}, 503);
      return;
    }
    response.setHeader("Content-Type", "text/event-stream");
    response.setHeader("Cache-Control", "no-store");
    // Asks a buffering reverse proxy in front of the server to pass events through at once.
    response.setHeader("X-Accel-Buffering", "no");
    // With events set, the server sends the headers now and then pulls from the client. The hub
    // holds the client as well, until closed() removes it.
    response.events = std::move(client);
  }

  // ---- Actions (main thread) --------------------------------------------------------------

  json toggle(const json& body) {
    // An unknown or missing id (default -1) gives an error. A toggle that runs is followed by a
    // new menu sent to every page, since it can change other entries' checked or enabled state.
    const int id = body.value("toggle", -1);
    for (const app::SToggleInfo& info : app::SettingsToggles()) {
      if (static_cast<int>(info.toggle) == id) {
        if (!app::IsToggleEnabled(links.settings, info.toggle)) {
          return {{"error", "disabled"}};
        }
        // Without a copy_toggle link, a copy step that does nothing is passed.
        app::RunToggle(links.settings, links.store, info.toggle,
                       links.copy_toggle ? links.copy_toggle : app::ToggleCopy([](auto, auto&) {}));
        hub.broadcast("menu", menuJson());
        return {{"ok", true}};
      }
    }
    return {{"error", "unknown toggle"}};
  }

  // uid 0 asks for an empty dialog, and values is then null. A missing group id is shown as 1.
  // Errors from loading the lists become error notices, but the lists are still returned.
  json gatewayDialog(std::uint64_t uid) {
    COstraRedeZidadorView::SDialogLists lists = view.DialogLists();
    json values = nullptr;
    if (uid != 0) {
      const auto found = view.DialogValues(uid);
      if (!found) {
        return {{"error", "no such row"}};
      }
      values = {{"name", found->name},
                {"ip", found->ip_address},
                {"serial", found->serial},
                {"maxSimultaneous", found->max_simultaneous},
                {"groupId", found->group_id.value_or(1)},
                {"customerId", found->customer_id},
                {"useResponseIp", found->use_response_address},
                {"responseIp", found->response_address}};
    }
    for (const std::string& error : lists.errors) {
      notice(error, true);
    }
    return {{"values", values}, {"groups", lists.group_ids}, {"customers", lists.customer_ids}};
  }

  // Both addresses are validated before anything changes. The response address is checked only
  // when useResponseIp is true, and groupId is taken only when it is an unsigned number. uid 0
  // adds a gateway and any other uid edits one. A refusal from the view becomes an error notice
  // and ok false, not an HTTP error.
  json saveGateway(const json& body) {
    const json& v = body.contains("values") ? body["values"] : json::object();
    SGatewayDialogValues values;
    const auto ip = NormaliseIpv4(v.value("ip", std::string()));
    if (!ip) {
      return {{"error", "IP address"}};
    }
    values.ip_address = *ip;
    values.name = v.value("name", std::string());
    values.serial = v.value("serial", std::string());
    values.max_simultaneous = v.value("maxSimultaneous", 0U);
    if (v.contains("groupId") && v["groupId"].is_number_unsigned()) {
      values.group_id = v["groupId"].get<std::uint32_t>();
    }
    values.customer_id = v.value("customerId", 0U);
    values.use_response_address = v.value("useResponseIp", false);
    if (values.use_response_address) {
      const auto response = NormaliseIpv4(v.value("responseIp", std::string()));
      if (!response) {
        return {{"error", "RADIUS response IP address"}};
      }
      values.response_address = *response;
    }
    const std::uint64_t uid = body.value("uid", std::uint64_t{0});
    const std::optional<std::string> error =
        uid == 0 ? view.AddGateway(values) : view.EditGateway(uid, values);
    if (error) {
      notice(*error, true);
    }
    return {{"ok", !error.has_value()}};
  }

  // An unknown row, an empty tool path and a failed spawn all end in the same notice and ok false.
  json startRemote(const json& body) {
    const auto remote = view.DBGetRemoteValues(body.value("uid", std::uint64_t{0}));
    const std::string tool =
        links.store.getString(app::kSettingsSection, kRemoteToolKey).value_or("");
    if (!remote || !remote_tools.start(tool, remote->ip_address, remote->port, remote->password)) {
      notice(kRemoteToolFailed, true);
      return {{"ok", false}};
    }
    return {{"ok", true}};
  }

  // The page sends one entry per column, in definition order. Each order must be distinct and
  // between 0 and kColumnCount - 1, so [2,0,1] is accepted and [0,0,1] is refused at the second
  // entry. A missing width keeps the stored one, and widths are clamped to 0..800. Nothing is
  // saved when any entry fails. Pages are then sent the new columns.
  json saveLayout(const json& body) {
    const app::SWindowLayout* layout = app::FindListLayout("CallsListViewColumnWidth");
    auto current =
        app::LoadListLayout(links.store, *layout, GatewayColumnDefs(), kGatewayWidthLimits);
    const json& columns = body.contains("columns") ? body["columns"] : json::array();
    if (!columns.is_array() || columns.size() != current.size()) {
      return {{"error", "columns"}};
    }
    std::vector<bool> seen(current.size(), false);
    for (std::size_t i = 0; i < current.size(); ++i) {
      const int width = columns[i].value("width", current[i].width);
      const int order = columns[i].value("order", -1);
      if (order < 0 || order >= kColumnCount || seen[static_cast<std::size_t>(order)]) {
        return {{"error", "order"}};
      }
      seen[static_cast<std::size_t>(order)] = true;
      current[i].width = std::clamp(width, 0, 800);
      current[i].order = order;
    }
    app::SaveListLayout(links.store, *layout, GatewayColumnDefs(), current);
    hub.broadcast("columns", columnsJson());
    return {{"ok", true}};
  }

  // Any other command, including a missing one, is refused without changing the trace.
  json traceCommand(const json& body) {
    const std::string command = body.value("command", std::string());
    if (command == "start") {
      links.trace.start();
    } else if (command == "stop") {
      links.trace.stop();
    } else if (command == "clear") {
      links.trace.clear();
    } else if (command == "filter") {
      links.trace.setFilter(body.value("filter", std::string()));
    } else {
      return {{"error", "unknown command"}};
    }
    return {{"ok", true}};
  }

  // Kept for pages opened later (the latest few), and sent to the open ones.
  void notice(std::string text, bool error) {
    json item;
    {
      std::lock_guard lock(notices_mutex);
      item = {{"id", ++last_notice_id}, {"text", std::move(text)}, {"error", error}};
      notices.push_back(item);
      if (notices.size() > kKeptNotices) {
        notices.pop_front();
      }
    }
    hub.broadcast("notice", item);
  }

  json noticesJson() const {
    std::lock_guard lock(notices_mutex);
    return json(notices);
  }

  void routes();
  void dialogLayoutRoutes();
  std::filesystem::path webRoot() const;

  // What the administration dialogs see of the web administration.
  class Host final : public DialogHost {
   public:
    // Dialogs register their routes through this host. A read path becomes GET /api/dialog/<path>,
    // with the query parameters as a JSON object of strings. A change path becomes POST
    // /api/dialog/<path>, with the session, origin and token checks of change.
    explicit Host(Impl& impl) : impl_(impl) {}
    // Adds a server route, so it must run before listen; routes() attaches the dialogs before
    // start() listens.
    void read(const std::string& path, DialogHandler handler) override {
      impl_.server.get("/api/dialog/" + path,
                       [this, handler = std::move(handler)](const HttpRequest& q, HttpResponse& r) {
                         json input = json::object();
                         for (auto& [name, value] : q.params()) {
                           input[name] = std::move(value);
                         }
                         // For a repeated query parameter, the last value wins in input.
                         impl_.read(q, r, [&handler, &input] { return handler(input); });
                       });
    }
    void change(const std::string& path, DialogHandler handler) override {
      impl_.server.post("/api/dialog/" + path, [this, handler = std::move(handler)](
                                                   const HttpRequest& q, HttpResponse& r) {
        impl_.change(q, r, handler);
      });
    }
    COstraRedeZidadorView& gatewayList() override { return impl_.view; }
    void flushGatewayList() override { impl_.flush(); }
    void menuChanged() override { impl_.hub.broadcast("menu", impl_.menuJson()); }
    void notice(std::string text, bool error) override { impl_.notice(std::move(text), error); }

   private:
    Impl& impl_;
  };

  WebAdminLinks links;
  COstraRedeZidadorView view;
  ViewEvents events;
  // Shared with work posted to the main loop and with the flush timer; once it is false they do
  // nothing.
  std::shared_ptr<std::atomic<bool>> alive;
  // Set only by stop; onMain and the timer test it.
  std::atomic<bool> stopping{false};
  std::vector<std::string> panes;  // main thread
  // Created on the main thread by start.
  std::unique_ptr<asio::steady_timer> flush_timer;
  // 0 while not subscribed to the trace.
  int trace_listener = 0;
  EventHub hub;
  RemoteTools remote_tools;

  mutable std::mutex notices_mutex;
  std::deque<json> notices;          // guarded by notices_mutex
  std::uint64_t last_notice_id = 0;  // guarded by notices_mutex

  std::mutex sessions_mutex;
  std::map<std::string, Session> sessions;  // guarded by sessions_mutex
  LoginThrottle login_throttle;

  // Declared after everything its handlers use, so on destruction it goes before them; only
  // dialog_host is destroyed earlier.
  HttpServer server;
  Host dialog_host{*this};
};

// Order of choice: the configured folder; then a web folder beside the running executable (read
// via /proc/self/exe) when it holds index.html; otherwise the folder fixed at build time.
std::filesystem::path WebAdmin::Impl::webRoot() const {
  if (!links.web_root.empty()) {
    return links.web_root;
  }
  std::error_code error;
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "web";
  if (!error && std::filesystem::exists(beside / "index.html")) {
    return beside;
  }
  return CALLVANE_WEB_SOURCE_DIR;
}

// Sets the asset mount, the header decorator and every route. It must run before listen.
void WebAdmin::Impl::routes() {
  const std::filesystem::path root = webRoot();
  server.mount("/assets", root / "assets");
  server.decorate([](HttpResponse& response) {
    response.setHeader("X-Frame-Options", "DENY");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "same-origin");
    // Scripts, styles and connections come only from this origin, images also as data: URLs, and
    // no page may frame these.
    response.setHeader("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  });
  // The file is read on each request. An unreadable file gives an empty page with status 200.
  const auto page = [root](const char* file, HttpResponse& response) {
    std::ifstream in(root / file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    response.setHeader("Cache-Control", "no-store");
    response.setContent(text, "text/html; charset=utf-8");
  };
  // / needs a session and otherwise redirects to the login page, which is served without one.
  server.get("/", [this, page](const HttpRequest& request, HttpResponse& response) {
    if (!session(request)) {
      response.redirect("/login");
      return;
    }
    page("index.html", response);
  });
  server.get("/login",
             [page](const HttpRequest&, HttpResponse& response) { page("login.html", response); });
  // Needs no session: it tells the login page whether a password exists and whether the cookie is
  // still valid.
  server.get("/api/login-info", [this](const HttpRequest& request, HttpResponse& r) {
    SendJson(r, {{"passwordSet", AdminPasswordIsSet(links.store)},
                 {"how", kSetPasswordHint},
                 {"loggedIn", session(request).has_value()}});
  });
  server.post(
      "/api/login", [this](const HttpRequest& q, HttpResponse& r) { login(q, r); },
      kLoginBodyLimit);
  server.post("/api/logout", [this](const HttpRequest& q, HttpResponse& r) { logout(q, r); });
  // Gives the page its CSRF token after a reload; otherwise the token appears only in login's
  // answer.
  server.get("/api/session", [this](const HttpRequest& request, HttpResponse& r) {
    const auto current = session(request);
    if (!current) {
      SendJson(r, {{"error", "login required"}}, 401);
      return;
    }
    SendJson(r, {{"csrf", current->csrf}, {"version", CALLVANE_VERSION_TEXT}});
  });
  server.get("/api/events", [this](const HttpRequest& q, HttpResponse& r) { events_stream(q, r); });
  server.get("/api/state", [this](const HttpRequest& q, HttpResponse& r) {
    read(q, r, [this] { return stateJson(); });
  });
  server.get("/api/gateway-dialog", [this](const HttpRequest& q, HttpResponse& r) {
    // A missing uid means 0, the empty dialog. strtoull also gives 0 for text that does not start
    // with digits.
    const std::uint64_t uid =
        q.hasParam("uid") ? std::strtoull(q.param("uid").c_str(), nullptr, 10) : 0;
    read(q, r, [this, uid] { return gatewayDialog(uid); });
  });

  // Each route registered through this is a change: session, origin and token are checked, and the
  // action runs on the main thread.
  const auto post = [this](const char* path, Action action) {
    server.post(path, [this, action = std::move(action)](const HttpRequest& q, HttpResponse& r) {
      change(q, r, action);
    });
  };
  post("/api/sort", [this](const json& b) {
    view.Sort(b.value("column", -1));
    // Flushing inside the action sends the result at once, instead of waiting for the next timer
    // tick.
    flush();
    return json{{"ok", true}};
  });
  post("/api/layout", [this](const json& b) { return saveLayout(b); });
  post("/api/exclude", [this](const json& b) {
    view.OnContextcallsviewExcludefromrouting(RowIds(b));
    flush();
    return json{{"ok", true}};
  });
  post("/api/include", [this](const json& b) {
    view.OnContextcallsviewIncludeinrouting(RowIds(b));
    flush();
    return json{{"ok", true}};
  });
  post("/api/reduce", [this](const json& b) {
    const double percent = b.value("percent", -1.0);
    // The negated range test refuses NaN as well as values outside 0..100.
    if (!(percent >= 0.0 && percent <= 100.0)) {
      return json{{"error", "Please enter a value between 0 and 100"}};
    }
    view.ReduceChannelsOfRows(RowIds(b), percent);
    flush();
    return json{{"ok", true}};
  });
  post("/api/use-all", [this](const json& b) {
    view.UseAllChannelsOfRows(RowIds(b));
    flush();
    return json{{"ok", true}};
  });
  post("/api/delete", [this](const json& b) {
    // A refusal becomes a notice, but the answer is still ok, and the rows are flushed either way.
    if (const auto error = view.DeleteGateways(RowIds(b))) {
      notice(*error, true);
    }
    flush();
    return json{{"ok", true}};
  });
  post("/api/gateway", [this](const json& b) {
    json result = saveGateway(b);
    flush();
    return result;
  });
  post("/api/remote", [this](const json& b) { return startRemote(b); });
  post("/api/toggle", [this](const json& b) { return toggle(b); });
  post("/api/trace", [this](const json& b) { return traceCommand(b); });
  post("/api/reset-trace", [this](const json&) {
    if (links.reset_trace) {
      links.reset_trace();
    }
    return json{{"ok", true}};
  });
  post("/api/exit", [this](const json&) {
    if (links.request_exit) {
      // The exit is posted rather than called inside the action, so the action returns its answer
      // first.
      postToMain([this] { links.request_exit(); });
    }
    return json{{"ok", true}};
  });
  // Dialog routes come last, and every dialog attaches to the same host.
  dialogLayoutRoutes();
  for (const auto& dialog : links.dialogs) {
    dialog->attach(dialog_host);
  }
}

namespace {

// The list columns a page names: [[key, default width], ...]. Empty when malformed.
std::vector<app::SColumnDef> ColumnDefs(const json& columns, std::vector<std::string>& keys) {
  // Accepts at most 64 columns, each a [string, integer] pair. Any malformed entry empties both
  // keys and the result. Widths are clamped to 0..800.
  std::vector<app::SColumnDef> defs;
  if (!columns.is_array() || columns.size() > 64) {
    return defs;
  }
  keys.reserve(columns.size());
  for (const json& column : columns) {
    if (!column.is_array() || column.size() != 2 || !column[0].is_string() ||
        !column[1].is_number_integer()) {
      keys.clear();
      return {};
    }
    keys.push_back(column[0].get<std::string>());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    defs.push_back(app::SColumnDef{keys[i], std::clamp(columns[i][1].get<int>(), 0, 800)});
  }
  return defs;
}

json RectJson(const app::SWindowRect& rect) {
  return {{"left", rect.left},
          {"top", rect.top},
          {"right", rect.right},
          {"bottom", rect.bottom},
          {"maximised", rect.maximised}};
}

}  // namespace

// Placement and column layout of the dialog windows, kept under the keys named for them.
// GET ?placement=KEY&columns=[[key,width],...] answers {rect, columns:[{width,order,label}]};
// POST {placement, rect, minimised, columns:[[key,width],...], layout:[{width,order,label}]}
// stores them when the dialog closes.
void WebAdmin::Impl::dialogLayoutRoutes() {
  // The query is parsed before read(). An unparsable columns parameter gives a discarded value,
  // which ColumnDefs treats as no columns, so only the rect is answered.
  server.get("/api/dialog-layout", [this](const HttpRequest& q, HttpResponse& r) {
    const std::string placement = q.param("placement");
    const json columns = json::parse(q.param("columns"), nullptr, false);
    read(q, r, [this, &placement, &columns]() -> json {
      const app::SWindowLayout* layout = app::FindWindowLayout(placement);
      if (layout == nullptr) {
        return {{"error", "unknown window"}};
      }
      json answer = {{"rect", RectJson(app::LoadWindowPlacement(links.store, *layout))},
                     {"columns", json::array()}};
      std::vector<std::string> keys;
      const auto defs = ColumnDefs(columns, keys);
      if (!defs.empty() && !layout->width_section.empty()) {
        for (const app::SColumnLayout& column :
             app::LoadListLayout(links.store, *layout, defs, {5, 800})) {
          answer["columns"].push_back(
              {{"width", column.width}, {"order", column.order}, {"label", column.label}});
        }
      }
      return answer;
    });
  });
  // The placement is saved whatever the columns contain. Column layouts are saved only with valid
  // definitions, a width section for the window and one layout entry per column. A bad or repeated
  // order returns an error after the placement has already been stored.
  const Action save = [this](const json& b) -> json {
    const app::SWindowLayout* layout = app::FindWindowLayout(b.value("placement", std::string()));
    if (layout == nullptr) {
      return {{"error", "unknown window"}};
    }
    const json rect = b.value("rect", json::object());
    app::SaveWindowPlacement(
        links.store, *layout,
        app::SWindowRect{rect.value("left", 0), rect.value("top", 0), rect.value("right", 0),
                         rect.value("bottom", 0), rect.value("maximised", false)},
        b.value("minimised", false));
    std::vector<std::string> keys;
    const auto defs = ColumnDefs(b.value("columns", json::array()), keys);
    const json values = b.value("layout", json::array());
    if (!defs.empty() && !layout->width_section.empty() && values.is_array() &&
        values.size() == defs.size()) {
      std::vector<app::SColumnLayout> stored;
      std::vector<bool> seen(defs.size(), false);
      for (const json& value : values) {
        const int order = value.is_object() ? value.value("order", -1) : -1;
        if (order < 0 || order >= static_cast<int>(defs.size()) ||
            seen[static_cast<std::size_t>(order)]) {
          return {{"error", "order"}};
        }
        seen[static_cast<std::size_t>(order)] = true;
        stored.push_back(app::SColumnLayout{std::clamp(value.value("width", 0), 0, 800), order,
                                            value.value("label", std::string())});
      }
      app::SaveListLayout(links.store, *layout, defs, stored);
    }
    return {{"ok", true}};
  };
  server.post("/api/dialog-layout",
              [this, save](const HttpRequest& q, HttpResponse& r) { change(q, r, save); });
}

WebAdmin::WebAdmin(WebAdminLinks links) : impl_(std::make_unique<Impl>(std::move(links))) {}

// stop ends the streams and the server first. Turning alive off then makes work still queued on
// the main loop skip this Impl.
WebAdmin::~WebAdmin() {
  stop();
  impl_->alive->store(false);
}

bool WebAdmin::start() {
  Impl& impl = *impl_;
  // The view and the flush timer are set up on the main thread. If that does not happen within 30
  // s, or stop has begun, nothing else is set up.
  const auto started = impl.onMain([&impl] {
    impl.view.Start();
    impl.flush_timer = std::make_unique<asio::steady_timer>(impl.links.main_loop);
    impl.armFlush();
    return json::object();
  });
  if (!started) {
    return false;
  }
  // The callback runs on the thread that logs. broadcast takes only the hub's lock, so no
  // main-thread hop is needed.
  impl.trace_listener = impl.links.trace.subscribe([&impl](const app::TraceUpdate& update) {
    switch (update.change) {
      case app::TraceChange::Appended:
        // Every log line passes here on the log thread: build nothing while no page listens.
        if (impl.hub.size() != 0) {
          impl.hub.broadcast("trace", {{"id", update.entry->id}, {"t", update.entry->text}});
        }
        break;
      case app::TraceChange::Cleared:
        impl.hub.broadcast("trace-clear", json::object());
        break;
      case app::TraceChange::StateChanged:
        impl.hub.broadcast("trace-state",
                           {{"stopped", update.stopped}, {"filter", std::string(update.filter)}});
        break;
    }
  });
  impl.routes();
  // Routes, host names and TLS are all given to the server before listen starts it.
  impl.server.allowHostNames(ParseHostNames(impl.links.settings.WebAdminHostNames));
  // HTTPS when a certificate and key are configured. Whatever goes wrong with them, the
  // administration stays off rather than falling back to plain HTTP.
  const std::string& certificate = impl.links.settings.WebAdminCertificate;
  const std::string& key = impl.links.settings.WebAdminKey;
  if (!certificate.empty() || !key.empty()) {
    std::string error;
    if (certificate.empty() || key.empty()) {
      error = "WebAdminCertificate and WebAdminKey must both be set";
    } else {
      // useTls leaves error empty on success and fills it on failure, which is what the test below
      // relies on.
      impl.server.useTls(certificate, key, error);
    }
    if (!error.empty()) {
      impl.links.logger.log("[ERR] Web administration: HTTPS cannot be set up (" + error +
                            "); the web administration is not started");
      return false;
    }
  }
  const std::string& address = impl.links.settings.WebAdminAddress;
  const int port = impl.links.settings.WebAdminPort;
  // The port is checked before the narrowing cast, so 70000 is refused instead of wrapping to
  // 4464.
  if (port < 0 || port > 65535 || !impl.server.listen(address, static_cast<unsigned short>(port))) {
    const std::string text =
        "[ERR] Web administration: cannot listen on " + address + ":" + std::to_string(port);
    impl.links.logger.log(text);
    return false;
  }
  return true;
}

void WebAdmin::stop() {
  Impl& impl = *impl_;
  // exchange lets only the first call proceed, whether that call comes from the destructor or
  // earlier.
  if (impl.stopping.exchange(true)) {
    return;
  }
  if (impl.trace_listener != 0) {
    impl.links.trace.unsubscribe(impl.trace_listener);
  }
  impl.hub.closeAll();
  impl.server.stop();
  if (impl.flush_timer) {
    // The timer is touched only on its own loop's thread. Elsewhere, alive turns false, so the
    // pending tick returns without rearming; this also drops any other work still posted.
    if (impl.links.main_loop.get_executor().running_in_this_thread()) {
      impl.flush_timer->cancel();
    } else {
      impl.alive->store(false);  // the timer's next tick ends it
    }
  }
}

unsigned short WebAdmin::port() const { return impl_->server.port(); }

channels::IChannelEvents& WebAdmin::viewEvents() { return impl_->events; }

COstraRedeZidadorView& WebAdmin::view() { return impl_->view; }

// An index outside the three panes is ignored. Each update sends all panes as one array.
void WebAdmin::setStatusPane(int index, std::string text) {
  if (index < 0 || index >= static_cast<int>(impl_->panes.size())) {
    return;
  }
  impl_->panes[static_cast<std::size_t>(index)] = std::move(text);
  impl_->hub.broadcast("panes", impl_->panes);
}

// Sends every page the current menu, for toggle changes made outside the web administration.
void WebAdmin::menuChanged() { impl_->hub.broadcast("menu", impl_->menuJson()); }

void WebAdmin::notice(std::string text, bool error) { impl_->notice(std::move(text), error); }

// The count of spawned tools whose watcher has not yet seen them end.
int WebAdmin::runningRemoteTools() const { return impl_->remote_tools.running(); }

}  // namespace cv::ui
