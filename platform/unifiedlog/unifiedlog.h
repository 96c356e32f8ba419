// The system log of a component: records with a subsystem, a category and a level, kept by
// the system rather than in a file of our own. On Linux the records go to the systemd journal
// (SYSLOG_IDENTIFIER = the subsystem, CORVANE_CATEGORY = the category); a journal that cannot
// be reached loses them silently.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::unifiedlog {

enum class Level { kDefault, kError, kDebug };

class Handle {
 public:
  Handle(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  // Default and error records are always kept; debug records only once debug is enabled.
  bool IsEnabled(Level level) const;
  void Write(Level level, std::string_view message) const;

  const std::string& Subsystem() const { return subsystem_; }
  const std::string& Category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// Debug records are off until a program turns them on.
void SetDebugEnabled(bool enabled);

// Tests see every written record instead of the journal while a sink is set (null restores).
struct Record {
  std::string subsystem;
  std::string category;
  Level level;
  std::string message;
};
void SetSinkForTesting(std::function<void(const Record&)> sink);

}  // namespace corvane::unifiedlog
