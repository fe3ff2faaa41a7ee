// The switch-sides request row and the process-wide switch-grant starter.
#include <mutex>
#include <utility>

#include "src/ipc/handler.hpp"
#include "src/server/connection.hpp"
#include "src/server/uuid.hpp"

namespace libquillmar::ipc {

namespace {

struct StarterSlot {
  std::mutex mutex;
  SwitchGrantStarter starter;
};

StarterSlot& starter_slot() {
  // Allocated once on first use and never deleted, so the mutex and the starter can still be used
  // by code that runs while statics are being destroyed.
  static StarterSlot* slot = new StarterSlot();
  return *slot;
}

}  // namespace

void set_switch_grant_starter(SwitchGrantStarter starter) {
  StarterSlot& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  slot.starter = std::move(starter);
}

SwitchGrantStarter switch_grant_starter() {
  StarterSlot& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  // The copy is made while the lock is held, so a caller can invoke it later without holding the
  // mutex or racing a new set.
  return slot.starter;
}

std::string start_switch_sides(std::string key, const HandlerHooks& hooks,
                               const boost::asio::any_io_executor& executor) {
  const server::Uuid uuid = server::new_v4_uuid();
  // Recorded before the hook runs, so the request already exists when the grant starts. The hook
  // and the caller get the same uuid as text.
  server::record_switch_sides_request(std::move(key), uuid);
  std::string text = server::uuid_text(uuid);
  if (hooks.start_switch_grant) hooks.start_switch_grant(executor, text);
  return text;
}

}  // namespace libquillmar::ipc
