#include "http/connection_table.h"

#include <algorithm>

namespace server {

namespace {

// Below this many connections the bounds would leave a server useless.
constexpr std::size_t kFewestConnections = 8;

}  // namespace

ConnectionLimits connectionLimitsFor(std::uint64_t descriptors, std::uint64_t reserved) {
  const std::uint64_t room = descriptors > reserved ? (descriptors - reserved) / 2 : 0;
  ConnectionLimits limits;
  limits.total = std::max<std::size_t>(kFewestConnections, static_cast<std::size_t>(room));
  limits.perAddress = std::max<std::size_t>(kFewestConnections / 2, limits.total / 2);
  return limits;
}

ConnectionTable::Admitted ConnectionTable::admit(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> sameAddress, oldest;
  Admitted admitted = Admitted::kIn;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string& address = connection->address();
    if (countOf(address) >= limits_.perAddress) {
      sameAddress = takeOldestWaiting(&address);
      if (!sameAddress) admitted = Admitted::kAddressFull;
    }
    if (admitted == Admitted::kIn && all_.size() >= limits_.total) {
      oldest = takeOldestWaiting();
      if (!oldest) admitted = Admitted::kTableFull;
    }
    if (admitted == Admitted::kIn) enter(connection);
  }
  // Asked outside the lock: a connection answers on its own thread. One that
  // went for a room that was not taken after all made room all the same.
  if (sameAddress) sameAddress->evict();
  if (oldest) oldest->evict();
  return admitted;
}

void ConnectionTable::enterAgain(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (places_.count(connection.get()) == 0) enter(connection);
}

void ConnectionTable::leave(const Connection* connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  remove(connection);
}

bool ConnectionTable::evictOldest() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    oldest = takeOldestWaiting();
  }
  if (!oldest) return false;
  oldest->evict();
  return true;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return all_.size();
}

void ConnectionTable::enter(const std::shared_ptr<Connection>& connection) {
  const Connection* key = connection.get();
  Place place;
  place.address = connection->address();
  place.inAll = all_.insert(all_.end(), Entry{connection, key});
  Order& own = byAddress_[place.address];
  place.inAddress = own.insert(own.end(), Entry{connection, key});
  places_[key] = std::move(place);
}

std::shared_ptr<Connection> ConnectionTable::takeOldestWaiting(const std::string* address) {
  while (true) {
    // Looked up on each pass: an address's list goes with its last entry.
    Order* order = &all_;
    if (address) {
      auto own = byAddress_.find(*address);
      if (own == byAddress_.end()) return nullptr;
      order = &own->second;
    }
    const auto now = Connection::Clock::now();
    auto it = std::find_if(order->begin(), order->end(), [now](const Entry& entry) {
      std::shared_ptr<Connection> connection = entry.connection.lock();
      return !connection || connection->mayGo(now, kGrace);
    });
    if (it == order->end()) return nullptr;
    std::shared_ptr<Connection> connection = it->connection.lock();
    remove(it->key);
    // A connection that is gone but has not left yet made room by itself.
    if (connection) return connection;
  }
}

std::size_t ConnectionTable::countOf(const std::string& address) const {
  auto own = byAddress_.find(address);
  return own == byAddress_.end() ? 0 : own->second.size();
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
