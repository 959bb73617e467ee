#include "store/store.h"

namespace zc::store {

ErrorOr<Tx> Tx::Begin(Store& store) {
  // IMMEDIATE takes the write lock now, so a busy store is waited for here
  // (busy timeout) rather than failing on the first insert.
  if (auto r = Exec(store.DB.get(), "BEGIN IMMEDIATE"); !r) return Fail(r.error());
  Tx tx(&store);
  tx.active_ = true;
  return tx;
}

Tx::Tx(Tx&& other) noexcept : store_(other.store_), active_(other.active_) { other.active_ = false; }

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Rollback();
    store_ = other.store_;
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

Tx::~Tx() { Rollback(); }

ErrorOr<void> Tx::Commit() {
  if (!active_) return Err("transaction is not open");
  if (auto r = Exec(store_->DB.get(), "COMMIT"); !r) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); end it so
    // the connection is usable again. The batch is not stored.
    Rollback();
    return r;
  }
  active_ = false;
  return {};
}

void Tx::Rollback() {
  if (!active_) return;
  active_ = false;
  if (sqlite3_get_autocommit(store_->DB.get()) == 0) (void)Exec(store_->DB.get(), "ROLLBACK");
}

}  // namespace zc::store
