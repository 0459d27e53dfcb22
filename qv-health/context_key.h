// contextKey: the key type of the values this module puts into a request's
// context. A value is found only under a contextKey with the same text, never
// under another module's key that happens to hold the same text.
//
// Keys in use: "routeName" (the matched route's name, a std::string) and
// "readinessConditions" (the router's ReadinessConditions).
#pragma once

#include <string>

namespace vorlap::qv_health {

struct contextKey {
  std::string text;
  bool operator==(const contextKey&) const = default;
};

inline const contextKey kRouteNameKey{"routeName"};
inline const contextKey kReadinessConditionsKey{"readinessConditions"};

}  // namespace vorlap::qv_health
