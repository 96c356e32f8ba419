// Back-off rules delivered by the registration service: which schedule applies to a failed
// call, and how long to wait before the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "internal/qvt/errors/errors.h"

namespace corvane::qvt {

// The action that makes a delay a pause for every call to the service.
inline constexpr const char* kActionBackoffGlobal = "connection:backoff:global";

struct BackoffExponent {
  double Base = 0;
  int64_t Start = 0, Increment = 0, End = 0;
};

struct BackoffConnection {
  double Interval = 0;  // seconds
  double Jitter = 0;
  BackoffExponent Exponent;

  // The wait before attempt n (1-based), in nanoseconds; never negative.
  std::chrono::nanoseconds Delay(int64_t attempt) const;
};

struct BackoffAction {
  std::string Kind;
};

struct BackoffSettings {
  BackoffConnection Connection;
  std::vector<BackoffAction> Actions;

  bool HasAction(const std::string& kind) const;
};

struct HTTPResource {
  std::vector<std::string> Path;
  std::vector<std::map<std::string, std::string>> QueryParams;
};

struct BodyStatusMatch {
  std::vector<std::string> Status, Code;
};

struct HTTPMatch {
  std::vector<HTTPResource> Resources;
  std::vector<std::string> Statuses;
  BodyStatusMatch Body;
};

struct BackoffMatch {
  HTTPMatch HTTP;
  // Whether the rule applies to the failed answer; false without one.
  bool Matches(const errors::HTTPError* err) const;
};

struct BackoffRule {
  int64_t Priority = 0;
  BackoffMatch Match;
  BackoffSettings Settings;
};

struct BackoffFallback {
  BackoffSettings Settings;
};

struct ErrorHandling {
  std::vector<BackoffRule> Rules;
  BackoffFallback Default;

  // The settings of the first rule (by ascending priority, delivered order among equals) that
  // applies to the HTTP error in err's chain; the default for any other failure.
  BackoffSettings ErrToBackoffSettings(const base::Error& err) const;
};

// No rules; 32 s doubling to 1024 s, ±20 %.
ErrorHandling DefaultQvtErrorHandling();

// Decodes the wire form (system.communication.errors.handling).
base::Result<ErrorHandling> DecodeErrorHandling(const nlohmann::json& j);

// Replaces the random source of the jitter (tests); u must return values in [0, 1).
void SetJitterSourceForTesting(double (*u)());

}  // namespace corvane::qvt
