// The JSON form of events and records, shared by the watch socket and the diagnostic tool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::conntrack {

// Members in table order, empty members left out except the times that are always written;
// times in RFC 3339 with the local zone offset, the zero time as "0001-01-01T00:00:00Z".
std::string ToJson(const Event& ev);
std::string ToJson(const Record& rec);

// Reads what ToJson writes; unknown members are ignored.
base::Result<Event> ParseEvent(std::string_view json);

}  // namespace corvane::conntrack
