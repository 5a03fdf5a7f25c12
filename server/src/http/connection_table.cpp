#include "http/connection_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace server {

namespace {

// Below this many connections the bounds would leave a server useless.
constexpr std::size_t kFewestConnections = 8;

}  // namespace

ConnectionLimits connectionLimitsFor(std::uint64_t descriptors, std::uint64_t reserved) {
  const std::uint64_t room = descriptors > reserved ? (descriptors - reserved) / 2 : 0;
  ConnectionLimits limits;
  limits.total = std::max<std::size_t>(kFewestConnections, static_cast<std::size_t>(room));
  limits.perAddress = std::max<std::size_t>(kFewestConnections / 2, limits.total / 4);
  limits.spare = std::max<std::size_t>(1, limits.total / 16);
  limits.bodyBytes = kBodyMemory;
  limits.smallBody = kSmallBody;
  return limits;
}

ConnectionTable::Admitted ConnectionTable::admit(const std::shared_ptr<Connection>& connection,
                                                 bool ready, bool waited) {
  std::vector<std::pair<std::shared_ptr<Connection>, Connection::Clock::duration>> toGo;
  Admitted admitted = Admitted::kIn;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string& address = connection->address();
    // A connection that waits for room and tries again counts once.
    if (!waited) countArrival(address);
    bool made = true;
    if (countOf(address) >= limits_.perAddress) {
      if (auto one = takeToGo(kGrace, &address, 0, made)) toGo.emplace_back(one, kGrace);
      if (!made) admitted = Admitted::kAddressFull;
    }
    // A connection of the same address that is closing after its last
    // answer is counted no more: its client has moved on to this one.
    const std::size_t own = stayingOf(address);
    const std::size_t room = own == 0 ? limits_.total : limits_.total - limits_.spare;
    if (admitted == Admitted::kIn && all_.size() >= room) {
      // Room is made only at the cost of an address that holds at least two
      // connections more than the new one's: many addresses that each open
      // connections as fast as they can never take places from each other
      // in turn, so the places they hold grow old and an address that holds
      // few finds one it may take.
      if (auto one = takeToGo(kGrace, nullptr, own + 1, made)) toGo.emplace_back(one, kGrace);
      if (!made && ready) {
        if (auto one = takeToGo(kReadyGrace, nullptr, own + 1, made)) {
          toGo.emplace_back(one, kReadyGrace);
        }
      }
      if (!made) admitted = Admitted::kTableFull;
    }
    if (admitted == Admitted::kIn) enter(connection);
  }
  // Asked outside the lock: a connection answers on its own thread. One that
  // went for a room that was not taken after all made room all the same.
  for (const auto& [one, grace] : toGo) one->evict(grace);
  return admitted;
}

void ConnectionTable::enterAgain(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (places_.count(connection.get()) == 0) enter(connection);
}

void ConnectionTable::leave(const Connection* connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  remove(connection);
  bodyBytesHeld_ -= connection->bodyHeld_.exchange(0);
}

bool ConnectionTable::holdBody(Connection& connection, std::uint64_t bytes) {
  std::shared_ptr<Connection> one;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const bool small = connection.bodyHeld_ + bytes <= limits_.smallBody;
    if (!small && bodyBytesHeld_ + bytes > limits_.bodyBytes) {
      // The body reader that holds the most, of those that may go; of
      // those that hold as much, the one that owes the longest.
      const auto now = Connection::Clock::now();
      std::uint64_t most = 0;
      Connection::Clock::duration owes{};
      for (const Entry& entry : all_) {
        std::shared_ptr<Connection> other = entry.connection.lock();
        if (!other || other.get() == &connection || !other->readingBody()) continue;
        const std::uint64_t held = other->bodyHeld();
        if (held == 0 || !other->mayGo(now, kGrace)) continue;
        const Connection::Clock::duration idle = other->idleFor(now);
        if (held > most || (held == most && idle > owes)) {
          one = std::move(other);
          most = held;
          owes = idle;
        }
      }
      if (!one) return false;
      remove(one.get());
    }
    bodyBytesHeld_ += bytes;
    connection.bodyHeld_ += bytes;
  }
  if (one) one->evict(kGrace);
  return true;
}

void ConnectionTable::releaseBody(Connection& connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  bodyBytesHeld_ -= connection.bodyHeld_.exchange(0);
}

std::uint64_t ConnectionTable::bodyBytesHeld() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bodyBytesHeld_;
}

bool ConnectionTable::evictOldest() {
  std::shared_ptr<Connection> one;
  bool made = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    one = takeToGo(kGrace, nullptr, 0, made);
  }
  if (one) one->evict(kGrace);
  return made;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return all_.size();
}

ConnectionTable::Standing ConnectionTable::standingOf(const std::string& address) const {
  std::lock_guard<std::mutex> hold(mutex_);
  Standing standing;
  standing.held = stayingOf(address);
  auto found = arrivals_.find(address);
  if (found != arrivals_.end()) {
    const Connection::Clock::rep window = Connection::Clock::duration(kArrivalWindow).count();
    const Connection::Clock::rep age =
        Connection::Clock::now().time_since_epoch().count() - found->second.since;
    if (age < window) {
      standing.opened = found->second.now + found->second.before;
    } else if (age < 2 * window) {
      standing.opened = found->second.now;
    }
  }
  return standing;
}

void ConnectionTable::countArrival(const std::string& address) {
  const Connection::Clock::rep now = Connection::Clock::now().time_since_epoch().count();
  const Connection::Clock::rep window = Connection::Clock::duration(kArrivalWindow).count();
  // Addresses not seen for two windows are forgotten once the map grows,
  // at most once a window: it holds the addresses of the last few seconds,
  // and a flood of new addresses costs no walk over it per connection.
  if (arrivals_.size() >= 4 * limits_.total + 64 && now - arrivalsPrunedAt_ >= window) {
    arrivalsPrunedAt_ = now;
    std::erase_if(arrivals_,
                  [&](const auto& entry) { return now - entry.second.since >= 2 * window; });
  }
  Arrivals& arrivals = arrivals_[address];
  const Connection::Clock::rep age = now - arrivals.since;
  if (age >= 2 * window) {
    arrivals = Arrivals{now, 0, 0};
  } else if (age >= window) {
    arrivals.before = arrivals.now;
    arrivals.now = 0;
    arrivals.since += window;
  }
  ++arrivals.now;
}

void ConnectionTable::enter(const std::shared_ptr<Connection>& connection) {
  const Connection* key = connection.get();
  Place place;
  place.address = connection->address();
  const bool spare = all_.size() + limits_.spare >= limits_.total;
  place.inAll = all_.insert(all_.end(), Entry{connection, key, spare});
  Order& own = byAddress_[place.address];
  place.inAddress = own.insert(own.end(), Entry{connection, key, spare});
  places_[key] = std::move(place);
}

std::shared_ptr<Connection> ConnectionTable::takeToGo(Connection::Clock::duration grace,
                                                      const std::string* address,
                                                      std::size_t busierThan, bool& made) {
  made = false;
  const Order* order = &all_;
  if (address) {
    auto own = byAddress_.find(*address);
    if (own == byAddress_.end()) return nullptr;
    order = &own->second;
  }
  const auto now = Connection::Clock::now();
  std::vector<const Connection*> gone;
  std::shared_ptr<Connection> best;
  bool bestSpare = false;
  std::size_t bestCount = 0;
  Connection::Clock::duration bestIdle{};
  for (const Entry& entry : *order) {
    std::shared_ptr<Connection> connection = entry.connection.lock();
    if (!connection) {
      gone.push_back(entry.key);
      continue;
    }
    if (!connection->mayGo(now, grace)) continue;
    const std::size_t count = address ? 0 : countOf(connection->address());
    if (!address && count <= busierThan) continue;
    const Connection::Clock::duration idle = connection->idleFor(now);
    // A spare place held by an address that holds others as well goes first.
    const bool spare = entry.spare && count > 1;
    if (!best || spare > bestSpare ||
        (spare == bestSpare &&
         (count > bestCount || (count == bestCount && idle > bestIdle)))) {
      best = std::move(connection);
      bestSpare = spare;
      bestCount = count;
      bestIdle = idle;
    }
  }
  // A connection that is gone but has not left yet made room by itself.
  for (const Connection* key : gone) remove(key);
  if (!gone.empty()) {
    made = true;
    return nullptr;
  }
  if (!best) return nullptr;
  remove(best.get());
  made = true;
  return best;
}

std::size_t ConnectionTable::countOf(const std::string& address) const {
  auto own = byAddress_.find(address);
  return own == byAddress_.end() ? 0 : own->second.size();
}

std::size_t ConnectionTable::stayingOf(const std::string& address) const {
  auto own = byAddress_.find(address);
  if (own == byAddress_.end()) return 0;
  std::size_t staying = 0;
  for (const Entry& entry : own->second) {
    const std::shared_ptr<Connection> connection = entry.connection.lock();
    if (connection && !connection->leaving()) ++staying;
  }
  return staying;
}

void ConnectionTable::remove(const Connection* key) {
  auto found = places_.find(key);
  if (found == places_.end()) return;
  const Place place = std::move(found->second);
  places_.erase(found);
  all_.erase(place.inAll);
  auto own = byAddress_.find(place.address);
  own->second.erase(place.inAddress);
  if (own->second.empty()) byAddress_.erase(own);
}

}  // namespace server
