#include "platform/otel/sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

namespace vorlap::otel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers each attempt with the next scripted outcome (delivered when the
// script is used up) and counts the attempts.
class ScriptedTransport final : public MetricExporter {
 public:
  explicit ScriptedTransport(std::deque<AttemptOutcome> script) : script_(std::move(script)) {}
  Error Send(std::string_view, Clocks::MonoTime, std::stop_token) override { return {}; }
  AttemptOutcome Attempt(std::string_view, Clocks::MonoTime, std::stop_token) override {
    ++attempts;
    if (script_.empty()) return {};
    AttemptOutcome out = std::move(script_.front());
    script_.pop_front();
    return out;
  }
  Error Shutdown(Clocks::MonoTime) override { return {}; }
  int attempts = 0;

 private:
  std::deque<AttemptOutcome> script_;
};

AttemptOutcome Unavailable(std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
  AttemptOutcome out;
  out.result = AttemptResult::kRetryable;
  out.error = Error::WithCause("rpc error: code = Unavailable desc = down", ErrExportRetryable);
  out.retry_after = retry_after;
  out.connection_failed = true;
  return out;
}

AttemptOutcome Refused() {
  AttemptOutcome out;
  out.result = AttemptResult::kRefused;
  out.error = Error("rpc error: code = InvalidArgument desc = no");
  return out;
}

// The export settings' back-off: 5 s, growing by half up to 30 s, each
// spread by half either way; different seeds spread differently.
TEST(RequestRetryTest, BackoffGrowsToItsCapWithJitterOverSeeds) {
  std::set<int64_t> firsts;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    RequestRetry retry(RetrySettings{}, seed);
    const std::chrono::nanoseconds first = retry.Backoff(0);
    EXPECT_GE(first, milliseconds(2'500));
    EXPECT_LE(first, milliseconds(7'500));
    firsts.insert(first.count());
    const std::chrono::nanoseconds second = retry.Backoff(1);  // 7.5 s spread
    EXPECT_GE(second, milliseconds(3'750));
    EXPECT_LE(second, milliseconds(11'250));
    for (int attempt : {5, 10, 50}) {
      const std::chrono::nanoseconds late = retry.Backoff(attempt);  // at the 30 s cap
      EXPECT_GE(late, seconds(15));
      EXPECT_LE(late, seconds(45));
    }
  }
  EXPECT_GT(firsts.size(), 10u) << "the jitter differs between seeds";
  RetrySettings fixed;
  fixed.randomization = 0;
  RequestRetry exact(fixed, 7);
  EXPECT_EQ(exact.Backoff(0), seconds(5));
  EXPECT_EQ(exact.Backoff(1), milliseconds(7'500));
  EXPECT_EQ(exact.Backoff(20), seconds(30));
}

TEST(RequestRetryTest, RetriesWithinTheDeadlineOnlyWhatMaySucceed) {
  RetrySettings quick;
  quick.initial_interval = milliseconds(1);
  quick.max_interval = milliseconds(4);
  const struct {
    const char* name;
    RetrySettings settings;
    std::deque<AttemptOutcome> script;
    std::chrono::nanoseconds time;
    int attempts;
    bool delivered;
    const char* error_prefix;
  } cases[] = {
      {"a transient failure is tried again", quick, {Unavailable(), Unavailable()}, seconds(30), 3, true, ""},
      {"a refusal is not", quick, {Refused()}, seconds(30), 1, false, "rpc error: code = InvalidArgument"},
      {"no retry starts past the deadline", RetrySettings{}, {Unavailable()}, seconds(1), 1, false,
       "context deadline exceeded: rpc error: code = Unavailable"},
      {"the collector's delay counts", quick, {Unavailable(seconds(40))}, seconds(30), 1, false,
       "context deadline exceeded: "},
      {"retry off: one attempt", RetrySettings{.enabled = false}, {Unavailable()}, seconds(30), 1, false,
       "rpc error: code = Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.script);
    RequestRetry retry(c.settings, 1);
    const AttemptOutcome out =
        retry.Send(transport, "request", /*gzip_member=*/false, SystemClocks().Monotonic() + c.time, {});
    EXPECT_EQ(transport.attempts, c.attempts);
    EXPECT_EQ(out.delivered(), c.delivered);
    EXPECT_TRUE(out.error.message().starts_with(c.error_prefix)) << out.error.message();
    if (!c.delivered) {
      EXPECT_EQ(IsRetryable(out.error), out.result == AttemptResult::kRetryable);
    }
  }
}

// Requests through links whose time is a fixed part plus the size over a
// rate: the size starts at the floor, settles where a request takes about
// half the timeout (or reaches the usual size where the link allows), and
// no request is sent too big for the link but where the link slowed down.
TEST(RequestSizeTest, SettlesWhereTheLinkCarriesARequestInHalfTheTimeout) {
  constexpr auto kTimeout = seconds(10);
  constexpr size_t kFloor = 32u << 10;
  struct Phase {
    double fixed_s;      // the collector's and the round trip's time
    double rate;         // bytes a second
    int requests;
  };
  const struct {
    const char* name;
    std::vector<Phase> phases;
    size_t at_least, at_most;  // the size after the last phase
    int max_timeouts;
    int usual_size_within;  // requests until kMaxRequestBytes; 0: not expected
  } cases[] = {
      // 64 kbit/s with gzip (about 14 times smaller on the wire).
      {"thin link, compressed", {{0.05, 8000 * 14, 40}}, 400u << 10, 600u << 10, 0, 0},
      {"thin link, plain", {{0.05, 8000, 40}}, kFloor, 48u << 10, 0, 0},
      {"a collector slow by itself", {{9.0, 100e6, 40}}, kMaxRequestBytes, kMaxRequestBytes, 0, 8},
      {"fast link", {{0.001, 100e6, 40}}, kMaxRequestBytes, kMaxRequestBytes, 0, 8},
      {"fast, then thin", {{0.001, 100e6, 20}, {0.05, 8000, 40}}, kFloor, 48u << 10, 7, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSize size(kFloor, kTimeout);
    EXPECT_EQ(size.bytes(), kFloor);
    Clocks::MonoTime now{};
    int timeouts = 0;
    int n = 0;
    int reached_usual = 0;
    for (const Phase& p : c.phases) {
      for (int i = 0; i < p.requests; ++i) {
        ++n;
        const size_t sent = size.bytes();
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(p.fixed_s + static_cast<double>(sent) / p.rate));
        const bool timed_out = took > kTimeout;
        timeouts += timed_out ? 1 : 0;
        size.Learn(sent, !timed_out, timed_out, timed_out ? std::chrono::nanoseconds(kTimeout) : took, now);
        now += timed_out ? kTimeout : took;
        if (reached_usual == 0 && size.bytes() == kMaxRequestBytes) reached_usual = n;
      }
    }
    EXPECT_LE(timeouts, c.max_timeouts);
    if (c.max_timeouts > 0) {
      EXPECT_GE(timeouts, 1) << "the link slowed down under a large request";
    }
    EXPECT_GE(size.bytes(), c.at_least);
    EXPECT_LE(size.bytes(), c.at_most);
    if (c.usual_size_within > 0) {
      EXPECT_GT(reached_usual, 0);
      EXPECT_LE(reached_usual, c.usual_size_within);
    }
  }
}

}  // namespace
}  // namespace vorlap::otel
