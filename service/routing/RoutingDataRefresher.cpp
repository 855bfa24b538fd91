#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "db/CMyQuery.h"
#include "db/DbConnection.h"
#include "db/DbResult.h"
#include "db/Sql.h"
#include "platform/WorkerThread.h"
#include "service/routing/RoutingSnapshot.h"
#include "service/routing/RoutingTableLoad.h"
#include "service/routing/RoutingTables.h"

namespace cv::routing {

using namespace parts;

namespace {

using Clock = std::chrono::steady_clock;

// Everything is read again this often: a transaction that commits long after its first
// statement, or a table whose change time the server does not know (NULL after a restart),
// shows no change time a poll could go by.
constexpr std::chrono::seconds kFullReloadInterval{60};

enum Database : int { kRoutingDatabase = 0, kOstraDatabase = 1 };

struct TableSource {
  RoutingTable table;
  Database database;
  std::array<const char*, 2> names;  // the tables whose change time is watched
  const char* operation;
};

constexpr std::array<TableSource, 7> kSources{{
    {kNasSecretsTable,
     kRoutingDatabase,
     {"nassecrets", nullptr},
     "RoutingDataRefresher::LoadNasSecrets"},
    {kAccessTable,
     kRoutingDatabase,
     {"accesstable", nullptr},
     "RoutingDataRefresher::LoadAccessTable"},
    {kOstraUserTable,
     kOstraDatabase,
     {"usertable", nullptr},
     "RoutingDataRefresher::LoadOstraUsers"},
    {kCarriersTable,
     kRoutingDatabase,
     {"carriers", "carrierprefix"},
     "RoutingDataRefresher::LoadCarriers"},
    {kGroupDetailsTable,
     kRoutingDatabase,
     {"groupdetails", nullptr},
     "RoutingDataRefresher::LoadGroupDetails"},
    {kCustomerTable,
     kRoutingDatabase,
     {"customer", nullptr},
     "RoutingDataRefresher::LoadCustomers"},
    {kGatewaysTable,
     kRoutingDatabase,
     {"gateways", nullptr},
     "RoutingDataRefresher::LoadBlockedGateways"},
}};

bool Watches(const TableSource& source, std::string_view table_name) {
  return std::ranges::any_of(source.names, [table_name](const char* name) {
    return name != nullptr && table_name == name;
  });
}

std::size_t SourceIndex(RoutingTable table) {
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    if (kSources[i].table == table) {
      return i;
    }
  }
  return kSources.size();
}

std::string TableList(Database database) {
  std::string list;
  for (const TableSource& source : kSources) {
    for (const char* name : source.names) {
      if (source.database == database && name != nullptr) {
        list += list.empty() ? "'" : ", '";
        list += name;
        list += "'";
      }
    }
  }
  return list;
}

std::string LocalTime(std::int64_t seconds) {
  if (seconds == 0) {
    return "never";
  }
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool SameCustomers(const CustomerRows& a, const CustomerRows& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const channels::SCustomerInfo& x, const channels::SCustomerInfo& y) {
                      return x.CustomerId == y.CustomerId && x.CustomerName == y.CustomerName &&
                             x.CustomerPrefix == y.CustomerPrefix &&
                             x.MaxOverlapChannels == y.MaxOverlapChannels &&
                             x.PriorityOrder == y.PriorityOrder;
                    });
}

enum class Outcome { Done, Failed, Unreachable };

// A refreshNow() call waiting for its tables.
struct Request {
  unsigned tables = 0;
  bool finished = false;
  bool ok = false;
};

}  // namespace

struct RoutingDataRefresher::Impl {
  explicit Impl(SRoutingDataLinks links_in) : links(std::move(links_in)) {
    for (db::DbConnection* connection : connections) {
      connection->setCheckInterval(links.check_interval);
    }
  }

  // One refresh: the change check (when `check`), then a reload of the tables that
  // changed, of `forced`, of those never read, or of all when due; one swap. Returns the
  // tables read anew. Runs on the refresher's thread, or on the caller's before start().
  unsigned refresh(unsigned forced, bool check);
  // The part of refresh() under the refresh state's lock; `new_customers` is set when the
  // snapshot brought customer rows the owner has not seen.
  unsigned readTables(unsigned forced, bool check,
                      std::shared_ptr<const RoutingSnapshot>& new_customers);
  void run();

  const app::SDatabaseParams& params(Database database) const {
    return database == kRoutingDatabase ? links.routing : links.ostra;
  }
  // Runs one operation on a usable connection; connection failures start an outage, which
  // is logged once, other failures are logged each time.
  template <class Work>
  Outcome attempt(Database database, const char* operation, Work&& work);
  // The change check of one database: adds the tables to reload, notes the change times.
  Outcome checkChanges(Database database, unsigned& reload,
                       std::map<std::string, std::string>& seen);

  SRoutingDataLinks links;
  db::DbConnection routing;
  db::DbConnection ostra;
  std::array<db::DbConnection*, 2> connections{&routing, &ostra};
  std::array<bool, 2> configured{false, false};

  std::atomic<std::shared_ptr<const RoutingSnapshot>> current{
      std::make_shared<const RoutingSnapshot>(nullptr)};
  std::array<std::atomic<std::uint64_t>, kSources.size()> reloads{};
  // Snapshots swapped out that a reader may still hold. They are freed here, on this thread,
  // once no reader holds them: freeing a table of 100,000 users takes milliseconds that the
  // routing thread should not spend between two requests.
  std::vector<std::shared_ptr<const RoutingSnapshot>> retired;

  // The refresh state; held while a refresh runs.
  std::mutex refresh_mutex;
  std::map<std::string, std::string> change_times;  // table -> UPDATE_TIME last seen
  unsigned read_once = 0;                           // tables read at least once
  // Tables the database answered for, with rows or with a statement error; the others are
  // tried at every poll.
  unsigned answered = 0;
  std::array<bool, 2> unreachable{false, false};  // per database
  bool customers_reported = false;
  Clock::time_point last_full_reload{};

  // The thread and its requests.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::vector<std::shared_ptr<Request>> requests;
  bool stop_requested = false;
  bool running = false;
  std::thread thread;
};

template <class Work>
Outcome RoutingDataRefresher::Impl::attempt(Database database, const char* operation, Work&& work) {
  db::DbConnection& connection = *connections[database];
  try {
    if (!configured[database]) {
      configured[database] = true;  // the parameters are kept even when this connect fails
      const app::SDatabaseParams& p = params(database);
      connection.open(p.Name, p.Host, p.User, p.Password, static_cast<unsigned>(p.Port));
    } else {
      connection.ensure();
    }
    db::CMyQuery query(connection.handle());
    work(query);
    return Outcome::Done;
  } catch (const std::exception& error) {
    if (!db::IsConnectionLost(error)) {
      links.logger.log(db::ErrorLine(operation, error));
      return Outcome::Failed;
    }
    if (!unreachable[kRoutingDatabase] && !unreachable[kOstraDatabase]) {
      links.logger.log(db::ErrorLine(operation, error));
      links.logger.logf(
          "[ERR] Routing data: database not reachable, routing goes on with the data read at %s",
          LocalTime(current.load()->loadedAt()).c_str());
    }
    unreachable[database] = true;
    return Outcome::Unreachable;
  }
}

Outcome RoutingDataRefresher::Impl::checkChanges(Database database, unsigned& reload,
                                                 std::map<std::string, std::string>& seen) {
  return attempt(database, "RoutingDataRefresher::CheckChanges", [&](db::CMyQuery& query) {
    // UPDATE_TIME has whole seconds and carries the time of the statement, though it shows
    // only after the commit: a table changed within the last seconds may change again
    // under the same time, or show a commit made a moment ago, so it is read again.
    db::DbResult result(
        query.query(),
        db::Format("SELECT TABLE_NAME, UPDATE_TIME, UPDATE_TIME >= NOW() - INTERVAL 3 SECOND "
                   "FROM information_schema.TABLES WHERE TABLE_SCHEMA = '%s' AND TABLE_NAME IN "
                   "(%s)",
                   query.escape(params(database).Name).c_str(), TableList(database).c_str()));
    for (auto row = result.first(); row != nullptr; row = result.next()) {
      const std::string name = db::DbResult::field(row, 0);
      std::string time = db::DbResult::field(row, 1);
      const bool recent = db::DbResult::asInt(row, 2) != 0;
      const auto last = change_times.find(name);
      const bool changed = last == change_times.end() || last->second != time;
      for (const TableSource& source : kSources) {
        if (source.database == database && Watches(source, name) && (recent || changed)) {
          reload |= source.table;
        }
      }
      seen[name] = std::move(time);
    }
  });
}

unsigned RoutingDataRefresher::Impl::refresh(unsigned forced, bool check) {
  std::shared_ptr<const RoutingSnapshot> new_customers;
  unsigned read = 0;
  {
    std::lock_guard lock(refresh_mutex);
    read = readTables(forced, check, new_customers);
  }
  // Outside the refresh state: the owner takes its own locks (the channel model's).
  if (new_customers && links.customers_changed) {
    links.customers_changed(new_customers->customers());
  }
  return read;
}

unsigned RoutingDataRefresher::Impl::readTables(
    unsigned forced, bool check, std::shared_ptr<const RoutingSnapshot>& new_customers) {
  const Clock::time_point now = Clock::now();
  const std::array<bool, 2> recovering = unreachable;
  unsigned reload = (forced | ~answered) & kAllRoutingTables;
  if (now - last_full_reload >= kFullReloadInterval) {
    reload = kAllRoutingTables;
    last_full_reload = now;
  }
  // A database that answers again is read anew completely.
  for (const TableSource& source : kSources) {
    if (recovering[source.database]) {
      reload |= source.table;
    }
  }

  std::array<bool, 2> reachable{true, true};
  std::map<std::string, std::string> seen;
  if (check) {
    for (const Database database : {kRoutingDatabase, kOstraDatabase}) {
      reachable[database] = checkChanges(database, reload, seen) != Outcome::Unreachable;
    }
  }

  RoutingSnapshot::Tables next = *current.load()->tables();
  unsigned read = 0;
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    const TableSource& source = kSources[i];
    if ((reload & source.table) == 0 || !reachable[source.database]) {
      continue;
    }
    const Outcome outcome = attempt(source.database, source.operation, [&](db::CMyQuery& query) {
      switch (source.table) {
        case kNasSecretsTable:
          next.nas_secrets = LoadNasSecrets(query);
          break;
        case kAccessTable:
          next.access = LoadAccessTable(query);
          break;
        case kOstraUserTable:
          next.ostra_users = LoadOstraUsers(query, links.password_key);
          break;
        case kCarriersTable:
          next.carriers = LoadCarriers(query);
          break;
        case kGroupDetailsTable:
          next.groups = LoadGroupDetails(query);
          break;
        case kCustomerTable:
          next.customers = LoadCustomers(query);
          break;
        case kGatewaysTable:
          next.blocked = LoadBlockedGateways(query);
          next.active = LoadActiveGateways(query);
          break;
        default:
          break;
      }
    });
    if (outcome == Outcome::Unreachable) {
      reachable[source.database] = false;
      continue;
    }
    // A table the statement fails on is tried again when it changes, not every poll.
    answered |= source.table;
    for (const char* name : source.names) {
      if (name != nullptr && seen.contains(name)) {
        change_times[name] = seen[name];
      }
    }
    if (outcome == Outcome::Done) {
      read |= source.table;
      reloads[i].fetch_add(1, std::memory_order_relaxed);
    }
  }

  if (read != 0) {
    const bool customers_read = (read & kCustomerTable) != 0;
    const bool customers_new =
        customers_read &&
        (!customers_reported || !SameCustomers(*next.customers, current.load()->customers()));
    read_once |= read;
    next.loaded_at =
        read_once == kAllRoutingTables ? static_cast<std::int64_t>(std::time(nullptr)) : 0;
    auto snapshot = std::make_shared<const RoutingSnapshot>(
        std::make_shared<const RoutingSnapshot::Tables>(std::move(next)));
    retired.push_back(current.exchange(snapshot));
    if (customers_new) {
      customers_reported = true;
      new_customers = snapshot;
    }
  }
  for (const Database database : {kRoutingDatabase, kOstraDatabase}) {
    if (reachable[database]) {
      unreachable[database] = false;
    }
  }
  if ((recovering[kRoutingDatabase] || recovering[kOstraDatabase]) &&
      !unreachable[kRoutingDatabase] && !unreachable[kOstraDatabase]) {
    links.logger.log("[DBG] Routing data: database reachable again, data read anew");
  }
  return read;
}

void RoutingDataRefresher::Impl::run() {
  Clock::time_point next_poll = Clock::now() + kPollInterval;
  while (true) {
    std::vector<std::shared_ptr<Request>> serving;
    {
      std::unique_lock lock(mutex);
      wake.wait_until(lock, next_poll, [this] { return stop_requested || !requests.empty(); });
      if (stop_requested) {
        return;
      }
      serving.swap(requests);
    }
    const bool poll = Clock::now() >= next_poll;
    unsigned forced = 0;
    for (const auto& request : serving) {
      forced |= request->tables;
    }
    unsigned read = 0;
    try {
      read = refresh(forced, poll);
    } catch (const std::exception& error) {
      links.logger.log(db::ErrorLine("RoutingDataRefresher::Run", error));
    }
    if (poll) {
      next_poll = Clock::now() + kPollInterval;
    }
    std::erase_if(retired, [](const auto& snapshot) { return snapshot.use_count() == 1; });
    if (!serving.empty()) {
      std::lock_guard lock(mutex);
      for (const auto& request : serving) {
        request->finished = true;
        request->ok = (read & request->tables) == request->tables;
      }
      finished.notify_all();
    }
  }
}

RoutingDataRefresher::RoutingDataRefresher(SRoutingDataLinks links)
    : impl_(std::make_unique<Impl>(std::move(links))) {}

RoutingDataRefresher::~RoutingDataRefresher() { stop(); }

bool RoutingDataRefresher::loadInitial() {
  const unsigned read = impl_->refresh(kAllRoutingTables, true);
  return read == kAllRoutingTables;
}

void RoutingDataRefresher::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running) {
    return;
  }
  impl_->running = true;
  impl_->stop_requested = false;
  impl_->thread = std::thread([impl = impl_.get()] {
    SetUpCurrentThread("routing data", true);
    impl->run();
  });
}

void RoutingDataRefresher::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) {
      return;
    }
    impl_->stop_requested = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  impl_->running = false;
  for (const auto& request : impl_->requests) {
    request->finished = true;
  }
  impl_->requests.clear();
  impl_->finished.notify_all();
}

std::shared_ptr<const RoutingSnapshot> RoutingDataRefresher::current() const {
  return impl_->current.load();
}

bool RoutingDataRefresher::refreshNow(unsigned tables, std::chrono::milliseconds limit) {
  tables &= kAllRoutingTables;
  std::unique_lock lock(impl_->mutex);
  if (!impl_->running) {
    lock.unlock();
    return (impl_->refresh(tables, false) & tables) == tables;
  }
  auto request = std::make_shared<Request>(Request{.tables = tables});
  impl_->requests.push_back(request);
  impl_->wake.notify_all();
  return impl_->finished.wait_for(lock, limit, [&request] { return request->finished; }) &&
         request->ok;
}

std::uint64_t RoutingDataRefresher::reloadCount(RoutingTable table) const {
  const std::size_t index = SourceIndex(table);
  return index < kSources.size() ? impl_->reloads[index].load() : 0;
}

}  // namespace cv::routing
