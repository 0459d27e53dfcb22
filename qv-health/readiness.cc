/*
 * Keeps the readiness flags and answers questions over a set of them. Each condition is locked
 * only while its own flag is read, so an answer covering several may mix moments: one read early
 * can change before the last is read.
 */
#include "qv-health/readiness.h"


#include "qv-health/context_key.h"

namespace vorlap::qv_health {

void ReadinessCondition::SetConditionState(bool state) {
  WriterMutexLock lock(lock_);
  is_ready_ = state;
}

bool ReadinessCondition::GetConditionState() const {
  ReaderMutexLock lock(lock_);
  return is_ready_;
}

std::shared_ptr<ReadinessCondition> newReadinessCondition(std::string name) {
  return std::make_shared<ReadinessCondition>(std::move(name));
}

bool ReadinessConditions::AllReady() const {
  for (const auto& [name, condition] : *map_) {
    if (condition && !condition->GetConditionState()) return false;
  }
  return true;
}

bool ReadinessConditions::GetConditionState(const std::string& name) const {
  const auto it = map_->find(name);
  // find, unlike operator[], adds no entry for an unknown name.
  return it != map_->end() && it->second && it->second->GetConditionState();
}

std::map<std::string, bool> ReadinessConditions::getState() const {
  std::map<std::string, bool> states;
  for (const auto& [name, condition] : *map_) {
    if (condition) states[name] = condition->GetConditionState();
  }
  return states;
}

ReadinessConditions GetReadinessConditionsFromCtx(const http::Request& r) {
  // Copies the handle, not the flags, so the caller still reads the live conditions.
  if (const auto* conditions = r.context.ValueAs<ReadinessConditions>(kReadinessConditionsKey)) return *conditions;
  return ReadinessConditions();
}

}  // namespace vorlap::qv_health
