// Readiness conditions: named flags that components set when they are ready.
//
// A ReadinessCondition is created not ready, by Router::NewReadinessCondition
// at set-up time, and shared between the router's ReadinessConditions and the
// component that created it. ReadinessConditions is a handle onto one shared
// map of conditions: copies refer to the same map, so a request that carries
// the router's conditions sees each flag's current state.
//
// Thread-safety: each condition guards its flag with its own read-write lock,
// so flags may be set and read from any thread. The map itself is not locked:
// conditions are added only during set-up, before the router serves.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/base/shared_mutex.h"
#include "platform/http/request.h"

namespace vorlap::qv_health {

class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}
  ReadinessCondition(const ReadinessCondition&) = delete;
  ReadinessCondition& operator=(const ReadinessCondition&) = delete;

  const std::string& name() const { return name_; }
  // Sets the flag (write side of the lock).
  void SetConditionState(bool state);
  // Reads the flag (read side of the lock).
  bool GetConditionState() const;

 private:
  const std::string name_;
  mutable SharedMutex lock_;
  bool is_ready_ VORLAP_GUARDED_BY(lock_) = false;
};

// A new, not ready condition.
std::shared_ptr<ReadinessCondition> newReadinessCondition(std::string name);

class ReadinessConditions {
 public:
  using Map = std::map<std::string, std::shared_ptr<ReadinessCondition>>;

  // A handle onto a new, empty map.
  ReadinessConditions() : map_(std::make_shared<Map>()) {}

  // Stores `condition` under `name`, replacing what was stored there.
  void Put(const std::string& name, std::shared_ptr<ReadinessCondition> condition) { (*map_)[name] = std::move(condition); }

  // True when every condition is ready (also when there is none). Entries
  // that hold no condition are skipped.
  bool AllReady() const;
  // The state of the condition named `name`; false when there is none.
  bool GetConditionState(const std::string& name) const;
  // Each condition's state by name (each read under its own lock); entries
  // that hold no condition are left out.
  std::map<std::string, bool> getState() const;

  const Map& map() const { return *map_; }

 private:
  std::shared_ptr<Map> map_;  // shared by every copy of this handle
};

// The conditions the request's context carries under "readinessConditions",
// or a new, empty set when it carries none.
ReadinessConditions GetReadinessConditionsFromCtx(const http::Request& r);

}  // namespace vorlap::qv_health
